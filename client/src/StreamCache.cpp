#include "StreamCache.h"

#include "StreamUpdateDelivery.h"

StreamCache::StreamCache(const Sorvanta::LONG_SYMBOL& symbol) {
  Helpers::ConvertSymbol(symbol, symbol_);
  recordKey_ = MakeSymbolKey(symbol_);
}

StreamCache::~StreamCache() = default;
