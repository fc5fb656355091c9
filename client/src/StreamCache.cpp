#include "StreamCache.h"

StreamCache::StreamCache(const Sorvanta::LONG_SYMBOL& symbol) {
  Helpers::ConvertSymbol(symbol, symbol_);
}

StreamCache::~StreamCache() = default;
