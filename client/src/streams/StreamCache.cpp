#include "streams/StreamCache.h"

#include "streams/StreamUpdateDelivery.h"

namespace qvlib {

StreamCache::StreamCache(const Sorvanta::LONG_SYMBOL& symbol) {
  Helpers::ConvertSymbol(symbol, symbol_);
  // From the wire symbol itself: the application's form of an option with a
  // long root is cut, and would give the key of another symbol.
  recordKey_ = MakeWireSymbolKey(symbol);
  recordSymbolGivesKey_ = qvlib::RecordSymbolGivesKey(symbol_, recordKey_);
}

StreamCache::~StreamCache() = default;

}  // namespace qvlib
