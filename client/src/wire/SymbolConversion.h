// The symbol text form (the key of every symbol map and set), the short form
// of alert messages, and the decimal routines behind them.
#ifndef QV_SYMBOL_CONVERSION_H
#define QV_SYMBOL_CONVERSION_H

#include <cstdint>
#include <string>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

namespace qvlib {

constexpr uint32_t kShortSymbolSize = 14;

QV_INTERNAL bool LongSymbolToText(const Sorvanta::LONG_SYMBOL* symbol, char* buffer, uint32_t size);
// The same, giving the text's length (0 when it fails). The text may hold
// zero bytes (a zero exchange or country byte), so its length is not where
// its first zero byte stands.
QV_INTERNAL uint32_t LongSymbolToTextLength(const Sorvanta::LONG_SYMBOL* symbol, char* buffer,
                                            uint32_t size);
// The key maker of all symbol maps and sets; false (key unchanged) when the
// symbol has no text form.
QV_INTERNAL bool LongSymbolToString(const Sorvanta::LONG_SYMBOL* symbol, std::string& key);
QV_INTERNAL bool TextToLongSymbol(const char* text, uint32_t length, Sorvanta::LONG_SYMBOL* symbol);
QV_INTERNAL bool StringToLongSymbol(const std::string& text, Sorvanta::LONG_SYMBOL* symbol);
QV_INTERNAL bool ShortToLongSymbol(const uint8_t* shortSymbol, Sorvanta::LONG_SYMBOL* symbol);
QV_INTERNAL bool LongToShortSymbol(const Sorvanta::LONG_SYMBOL* symbol, uint8_t* shortSymbol);

QV_INTERNAL uint64_t FormatUnsigned(uint64_t value, char* buffer, uint32_t size);
QV_INTERNAL bool FormatUnsignedPadded(uint64_t value, uint32_t width, char* buffer, uint32_t size);
QV_INTERNAL bool ParseUInt8(const char* text, uint32_t count, uint8_t& value);
QV_INTERNAL bool ParseUInt32(const char* text, uint32_t count, uint32_t& value);

// A symbol's 35 wire bytes to and from the application's form; the wire
// bytes may stand at any address.
QV_INTERNAL void ReadWireSymbol(const uint8_t* wire, _QVSYMBOL& symbol);
QV_INTERNAL void WriteWireSymbol(const _QVSYMBOL& symbol, uint8_t* wire);

}  // namespace qvlib

#endif  // QV_SYMBOL_CONVERSION_H
