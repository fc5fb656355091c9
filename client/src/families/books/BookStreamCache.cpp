/*
 * Builds a book's cache, setting its symbol and listener key once, and puts the four kind records
 * back to zero on Reset.
 */
#include "families/books/BookStreamCache.h"

#include "streams/StreamUpdateDelivery.h"

namespace qvlib {

BookStreamCache::BookStreamCache(const _QVSYMBOL& symbol)
    : symbol_(symbol), recordKey_(MakeSymbolKey(symbol)) {
  Reset();
}

BookStreamCache::~BookStreamCache() = default;

void BookStreamCache::Reset() {
  add_ = BookEntryData();
  change_ = BookEntryData();
  delete_ = BookDeleteData();
  trade_ = BookTradeData();
}

}  // namespace qvlib
