// The keys of the library's symbol maps and sets: the subscriptions and
// caches, the listeners' sets and the dispatch that filters by them. Every
// key is made here, from the symbol's wire form, so that a key made when a
// set changes and a key made when an update arrives always agree.
//
// The wire form is the one whole form of a symbol: the application's text
// is cut at 30 units, and an option with a long root cut there does not
// read back as the symbol it came from. A key holds every byte of the text
// form, zero exchange or country bytes included, so two distinct symbols
// never share one.
#ifndef QV_SYMBOL_KEYS_H
#define QV_SYMBOL_KEYS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

namespace qvlib {

// Room for the longest symbol text and its terminator.
constexpr size_t kSymbolKeyBufferSize = 100;

// The key of a wire symbol, written into buffer (kSymbolKeyBufferSize
// bytes); returns its length, 0 when the symbol has no text form (the key
// is then the empty text). The key may hold zero bytes: use the length.
QV_INTERNAL size_t MakeWireSymbolKeyText(const Sorvanta::LONG_SYMBOL& symbol, char* buffer);
QV_INTERNAL std::string MakeWireSymbolKey(const Sorvanta::LONG_SYMBOL& symbol);

// The key of an application's symbol: that of the wire form the requests
// send for it, which the service echoes in its answers and updates.
QV_INTERNAL size_t MakeSymbolKeyText(const _QVSYMBOL& symbol, char* buffer);
QV_INTERNAL std::string MakeSymbolKey(const _QVSYMBOL& symbol);

// Whether the key can be made again from the _QVSYMBOL that a record
// carries for its wire symbol. It cannot for an option whose text was cut
// at 30 units: whatever hands such a record on later must carry its key.
QV_INTERNAL bool RecordSymbolGivesKey(const _QVSYMBOL& recordSymbol, std::string_view key);

}  // namespace qvlib

#endif  // QV_SYMBOL_KEYS_H
