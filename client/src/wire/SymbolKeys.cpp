/*
 * Builds symbol keys along one path: application symbols are first converted to the wire form,
 * then written as text into a caller's buffer.
 */
#include "wire/SymbolKeys.h"

#include "wire/SymbolConversion.h"

namespace qvlib {

size_t MakeWireSymbolKeyText(const Sorvanta::LONG_SYMBOL& symbol, char* buffer) {
  const uint32_t n = LongSymbolToTextLength(&symbol, buffer, kSymbolKeyBufferSize);
  if (n == 0) buffer[0] = 0;
  return n;
}

std::string MakeWireSymbolKey(const Sorvanta::LONG_SYMBOL& symbol) {
  char buffer[kSymbolKeyBufferSize];
  // The explicit length keeps zero bytes inside the key; stopping at the first would merge
  // distinct symbols.
  return std::string(buffer, MakeWireSymbolKeyText(symbol, buffer));
}

size_t MakeSymbolKeyText(const _QVSYMBOL& symbol, char* buffer) {
  Sorvanta::LONG_SYMBOL wire{};
  Helpers::ConvertSymbol(symbol, wire);
  return MakeWireSymbolKeyText(wire, buffer);
}

std::string MakeSymbolKey(const _QVSYMBOL& symbol) {
  char buffer[kSymbolKeyBufferSize];
  return std::string(buffer, MakeSymbolKeyText(symbol, buffer));
}

bool RecordSymbolGivesKey(const _QVSYMBOL& recordSymbol, std::string_view key) {
  char buffer[kSymbolKeyBufferSize];
  // Compares length and bytes without allocating; a symbol with no text form matches only an empty
  // key.
  return std::string_view(buffer, MakeSymbolKeyText(recordSymbol, buffer)) == key;
}

}  // namespace qvlib
