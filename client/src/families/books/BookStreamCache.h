// The last add, change, delete and trade of one book. Book updates carry
// the reference and the time as differences from the previous message of
// the same kind and only the fields the service marks as present; they are
// merged here and the complete record is delivered from the cache.
//
// Running values and connections: a book's index and its running values
// are the state of one connection of the service. When a connection is
// established the session drops its whole book table with every cache and
// every subscription count (BookSubscriptions::Reset), so no update of a
// new connection is ever decoded against values kept from an earlier one:
// the first keyed message of a book on the new connection starts a fresh
// cache at zero, and the service sends the full reference and time as that
// message's differences. An application that wants its books after a
// reconnection subscribes again once it has logged in; one unsubscribe
// then frees each book again.
#ifndef QV_BOOK_STREAM_CACHE_H
#define QV_BOOK_STREAM_CACHE_H

#include <cstdint>
#include <string>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"
#include "wire/TimeConversion.h"

namespace qvlib {

// The last add or the last change of a book.
struct BookEntryData {
  uint64_t reference = 0;
  uint32_t feedSource = 0;
  uint64_t time = 0;  // microseconds since 1970-01-01
  uint32_t side = 0;
  uint32_t position = 0;
  _QVPRICE price{};
  uint32_t size = 0;
  uint32_t auxiliary = 0;
  uint8_t participant[4] = {};
};

struct BookDeleteData {
  uint64_t reference = 0;
  uint32_t feedSource = 0;
  uint64_t time = 0;
  uint32_t side = 0;
  uint32_t position = 0;
};

struct BookTradeData {
  uint64_t reference = 0;
  uint32_t feedSource = 0;
  uint64_t time = 0;
  _QVPRICE price{};
  uint32_t size = 0;
  uint32_t auxiliary = 0;
  uint32_t side = 0;
};

class QV_INTERNAL BookStreamCache {
 public:
  explicit BookStreamCache(const _QVSYMBOL& symbol);
  ~BookStreamCache();
  BookStreamCache(const BookStreamCache&) = delete;
  BookStreamCache& operator=(const BookStreamCache&) = delete;

  // Sets the four kind records to zero.
  void Reset();

  BookEntryData& GetAddData() { return add_; }
  BookEntryData& GetChangeData() { return change_; }
  BookDeleteData& GetDeleteData() { return delete_; }
  BookTradeData& GetTradeData() { return trade_; }
  // Turns the running times of the four kinds into records.
  RunningTimeConverter& GetTimeConverter() { return times_; }
  const _QVSYMBOL& GetSymbol() const { return symbol_; }
  // The listeners' key of the records' symbol (MakeSymbolKey of GetSymbol).
  const std::string& GetRecordKey() const { return recordKey_; }

 private:
  BookEntryData add_;
  BookEntryData change_;
  BookDeleteData delete_;
  BookTradeData trade_;
  RunningTimeConverter times_;
  _QVSYMBOL symbol_{};
  std::string recordKey_;
};

}  // namespace qvlib

#endif  // QV_BOOK_STREAM_CACHE_H
