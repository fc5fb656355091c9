// Arbitrary bytes through the automation server's symbol text class: as a
// symbol record the server sent (rendered, keyed, read as an option) and as
// a client's text (parsed, read as a key text). Each input is copied to a
// buffer of its exact size so that a read past it shows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QVSymbol.h"
#include "QuorvelServerAPI.h"

namespace {

void Touch(const QVWSTRING& text) {
  volatile uint32_t sum = 0;
  for (QVWCHAR unit : text) sum = sum + static_cast<uint16_t>(unit);
}

void EveryReader(const QVSymbol& s) {
  for (int flags = 0; flags < 8; ++flags) {
    Touch(s.FormatText((flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0));
  }
  Touch(s.GetSymbolText());
  Touch(s.GetUnderlying());
  Touch(QVSymbol::ToKeyText(s));
  volatile bool b = s.HasExpirationDay() || s.IsWeeklyOption();
  volatile double strike = s.GetStrikePrice();
  volatile int64_t expiry = static_cast<int64_t>(s.GetExpirationDate());
  volatile uint32_t type = s.GetOptionType();
  (void)b;
  (void)strike;
  (void)expiry;
  (void)type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(_QVSYMBOL)) {
    std::vector<uint8_t> exact(data, data + sizeof(_QVSYMBOL));
    _QVSYMBOL record;
    std::memcpy(&record, exact.data(), sizeof record);
    const QVSymbol fromServer(record);
    EveryReader(fromServer);
    EveryReader(QVSymbol(fromServer.FormatText(true, true, true)));
  }
  QVWSTRING text(size / 2, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<QVWCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const QVSymbol parsed(text);
  EveryReader(parsed);
  EveryReader(QVSymbol::FromKeyText(text));
  return 0;
}
