// The exported text helpers; the bounded copies are inline in TextHelpers.h.
#include "TextHelpers.h"

bool Helpers::Uint16ToString(const QVWCHAR* text, QVWSTRING& out) {
  if (text != nullptr) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    out.append(text, length);
  }
  return !out.empty();
}

bool Helpers::Uint16ToString(const QVWCHAR* text, uint32_t count, QVWSTRING& out) {
  if (text != nullptr) {
    // Room is made for the units actually appended (at most count), so that
    // a large count on a short text allocates nothing extra.
    size_t length = 0;
    while (length < count && text[length] != 0) ++length;
    out.append(text, length);
  }
  return !out.empty();
}
