// The exported text helpers; the bounded copies are inline in TextHelpers.h.
#include "wire/TextHelpers.h"

using namespace qvlib;

bool Helpers::Uint16ToString(const QVWCHAR* text, QVWSTRING& out) {
  if (text != nullptr) {
    for (size_t i = 0;; ++i) {
      const QVWCHAR unit = text_detail::LoadUnit(text, i);
      if (unit == 0) break;
      out.push_back(unit);
    }
  }
  return !out.empty();
}

bool Helpers::Uint16ToString(const QVWCHAR* text, uint32_t count, QVWSTRING& out) {
  if (text != nullptr) {
    // Room is made for the units actually appended (at most count), so that
    // a large count on a short text allocates nothing extra.
    size_t length = 0;
    while (length < count && text_detail::LoadUnit(text, length) != 0) ++length;
    const size_t start = out.size();
    out.resize(start + length);
    if (length > 0) std::memcpy(&out[start], text, length * sizeof(QVWCHAR));
  }
  return !out.empty();
}
