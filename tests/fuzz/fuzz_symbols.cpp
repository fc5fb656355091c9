// Feeds arbitrary bytes through every symbol conversion: as a text form, as
// an application symbol, as a wire symbol and as a short symbol. Each input
// is copied to a buffer of its exact size so that a read past it shows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QuorvelServerAPI.h"
#include "wire/SymbolConversion.h"

using namespace qvlib;

namespace {

void Touch(const _QVSYMBOL& symbol) {
  volatile uint32_t sum = 0;
  for (QVWCHAR unit : symbol.symbol) sum = sum + static_cast<uint16_t>(unit);
}

void ThroughEveryForm(const Sorvanta::LONG_SYMBOL& wire) {
  std::string key;
  if (LongSymbolToString(&wire, key)) {
    Sorvanta::LONG_SYMBOL back;
    StringToLongSymbol(key, &back);
  }
  char small[8];
  LongSymbolToText(&wire, small, sizeof small);
  _QVSYMBOL app;
  Helpers::ConvertSymbol(wire, app);
  Touch(app);
  Sorvanta::LONG_SYMBOL again;
  Helpers::ConvertSymbol(app, again);
  uint8_t shortForm[kShortSymbolSize];
  LongToShortSymbol(&wire, shortForm);
  ShortToLongSymbol(shortForm, &again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text form.
  std::vector<char> text(data, data + size);
  Sorvanta::LONG_SYMBOL wire;
  std::memset(&wire, 0, sizeof wire);
  if (TextToLongSymbol(text.data(), static_cast<uint32_t>(text.size()), &wire)) {
    ThroughEveryForm(wire);
  }
  // The same bytes as a wire symbol.
  if (size >= sizeof(Sorvanta::LONG_SYMBOL)) {
    std::memcpy(&wire, data, sizeof wire);
    ThroughEveryForm(wire);
  }
  // And as an application symbol: UTF-16 units from byte pairs.
  if (size >= sizeof(_QVSYMBOL)) {
    _QVSYMBOL app;
    std::memcpy(&app, data, sizeof app);
    Helpers::ConvertSymbol(app, wire);
    ThroughEveryForm(wire);
  } else if (size >= 3) {
    // Short inputs: the text of an option, future or plain symbol of the
    // type the first byte names.
    _QVSYMBOL app;
    std::memset(&app, 0, sizeof app);
    app.symbolType = data[0];
    for (size_t i = 1; i < size && i <= 30; ++i) app.symbol[i - 1] = static_cast<QVWCHAR>(data[i]);
    Helpers::ConvertSymbol(app, wire);
    ThroughEveryForm(wire);
  }
  return 0;
}
