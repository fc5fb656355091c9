// A session's book streams: how often each book (feed source and symbol) is
// subscribed, counted from the service's successful answers; the book table
// from the service's book index to the book and its shared cache; and the
// decoding and delivery of the book updates (messages 37 to 41). Changed
// only by the thread that handles server messages (the dispatch of a
// connection is serialised), or by another thread once that one's handling
// is visible to it and none is under way (a test that has waited for the
// message counters), and then under the object's recursive lock,
// which every other operation takes too: an update by index, handled on
// that same thread, finds its book and merges into the cache without the
// lock, since nothing else changes the table meanwhile and no other thread
// reads what the merge writes.
//
// Counts, the table and its reverse map are all keyed by the book's feed
// source and the 35 bytes of its wire symbol, so that every counted book is
// found again, also one whose symbol has no text form, and a book is bound
// or removed without a walk of the table.
#ifndef QV_BOOKSUBSCRIPTIONS_H
#define QV_BOOKSUBSCRIPTIONS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "QuorvelServerAPI.h"
#include "base/AnnotatedMutex.h"
#include "base/QvInternal.h"
#include "families/books/BookStreamCache.h"

class Session;

namespace qvlib {

// Message types of the book families.
constexpr uint32_t kBookStreamRequestMessage = 31;
constexpr uint32_t kBookStreamResponseMessage = 32;
constexpr uint32_t kBookSnapshotRequestMessage = 33;
constexpr uint32_t kBookSnapshotResponseMessage = 34;
constexpr uint32_t kBookPriceStatisticsRequestMessage = 35;
constexpr uint32_t kBookPriceStatisticsResponseMessage = 36;
constexpr uint32_t kBookAddUpdateMessage = 37;
constexpr uint32_t kBookChangeUpdateMessage = 38;
constexpr uint32_t kBookDeleteUpdateMessage = 39;
constexpr uint32_t kBookDeleteRangeUpdateMessage = 40;
constexpr uint32_t kBookTradeUpdateMessage = 41;

// The bytes of a book record an update writes: the type and the longest
// book member; the rest of the record is zero.
constexpr size_t kBookRecordBytes = offsetof(_QVSTREAM_UPDATE, member) + sizeof(_QVBOOK_ADD_UPDATE);

// One book of the table.
struct BookEntry {
  Sorvanta::LONG_SYMBOL symbol{};
  uint8_t feedSource = 0;
  std::shared_ptr<BookStreamCache> cache;
};

// The head of a book update (37, 38, 39, 41).
struct BookUpdateHeader {
  uint32_t index = 0;
  bool keyed = false;  // a book key follows the key word
  uint8_t feedSource = 0;
  const uint8_t* symbol = nullptr;  // the 35 key bytes inside the body when keyed
  uint8_t mask = 0;
  int64_t referenceDifference = 0;
  int64_t timeDifference = 0;
};

// The fields an update's mask may carry.
struct BookUpdateFields {
  _QVPRICE price{};
  uint32_t size = 0;
  uint32_t auxiliary = 0;
  uint32_t side = 0;
  uint32_t position = 0;
  uint8_t participant[4] = {};
};

// The key of a book in the counts and the reverse map: the feed byte and
// the 35 symbol bytes.
struct BookKey {
  uint8_t bytes[1 + sizeof(Sorvanta::LONG_SYMBOL)];
  BookKey(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol);
  bool operator==(const BookKey& o) const;
};
struct BookKeyHash {
  size_t operator()(const BookKey& key) const;
};

class QV_INTERNAL BookSubscriptions {
 public:
  explicit BookSubscriptions(Session* session);
  virtual ~BookSubscriptions();
  BookSubscriptions(const BookSubscriptions&) = delete;
  BookSubscriptions& operator=(const BookSubscriptions&) = delete;

  // Counts a successful subscribe answer; Unsubscribe uncounts one and drops
  // the book's entry and cache when its count reaches 0.
  void Subscribe(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol);
  void Unsubscribe(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol);
  void RemoveEntry(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol);
  // The entry of an index, null when none. Valid until the table next
  // changes; only for the thread that handles server messages (and tests).
  const BookEntry* Find(uint32_t index);
  // Makes the index name the book: a book already bound elsewhere moves
  // with its cache; what the index held before is dropped.
  void Bind(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol, uint32_t index);
  // Drops every entry, cache and count (a new connection).
  void Reset();

  // Decodes one update of type 5, 6, 7 or 9 and delivers it: through the
  // stream queue when the session uses one, else to the stream-update
  // callback and the listeners.
  void DeliverUpdate(uint32_t updateType, const uint8_t* body, uint32_t length);

  // Decodes a whole update of type 5, 6, 7 or 9, then binds its key, finds
  // its book, merges it into the cache and fills the kind's member at
  // member. keyBuffer (kSymbolKeyBufferSize bytes), when given, receives a
  // copy of the listeners' key of the book and keyLength its length. False,
  // with nothing changed, for a cut-off or malformed update or an index
  // without a book. On the thread that handles server messages, or while
  // no connection runs.
  bool Merge(uint32_t updateType, const uint8_t* body, uint32_t length, uint8_t* member,
             char* keyBuffer, size_t& keyLength);

  // For tests and diagnostics.
  uint32_t GetCount(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol);
  size_t CountedBooks();
  size_t EntryCount();
  // The lock itself, for tests that hold it across several calls.
  boost::recursive_mutex& GetMutex() { return mutex_.native(); }

 private:
  // The entry of an index.
  BookEntry* FindLocked(uint32_t index) QV_REQUIRES(mutex_);
  // The same, for the thread that handles server messages, which reads the
  // table without the lock (see the class): a rule of threads, not of
  // locks, that the analysis cannot check.
  BookEntry* FindOnDispatchThread(uint32_t index) QV_NO_THREAD_SAFETY_ANALYSIS {
    return FindLocked(index);
  }
  void EraseIndex(uint32_t index) QV_REQUIRES(mutex_);

  Session* session_;
  std::unordered_map<uint32_t, BookEntry> books_ QV_GUARDED_BY(mutex_);
  // Book key -> the index its entry is under.
  std::unordered_map<BookKey, uint32_t, BookKeyHash> indexOf_ QV_GUARDED_BY(mutex_);
  // Book key -> count of successful subscribe answers not yet taken back.
  std::unordered_map<BookKey, uint32_t, BookKeyHash> counts_ QV_GUARDED_BY(mutex_);
  // The record updates are built in: zeroed once, and every update writes
  // all of its first kBookRecordBytes, so the rest stays zero. Taken
  // through recordInUse_, which only the thread that handles server
  // messages touches; a delivery that starts another (a handler that pumps
  // messages) builds the inner one in a record of its own.
  std::unique_ptr<_QVSTREAM_UPDATE> record_;
  bool recordInUse_ = false;
  AnnotatedRecursiveMutex mutex_;
};

// Decoders, every read bounded by the length given. The price and the head:
// each returns the bytes used, 0 when the input is cut off or malformed; the
// head binds nothing (the whole message is decoded first).
QV_INTERNAL uint32_t DecodeBookPrice(const uint8_t* bytes, uint32_t available, _QVPRICE& price);
QV_INTERNAL uint32_t DecodeBookUpdateHeader(const uint8_t* body, uint32_t length,
                                            BookUpdateHeader& header);
// The fields the mask selects for the update type (5, 6, 7 or 9), in their
// order; false when one is cut off. Mask bits the type has no field for
// select nothing.
QV_INTERNAL bool DecodeBookUpdateFields(uint32_t updateType, uint8_t mask, const uint8_t* bytes,
                                        uint32_t available, BookUpdateFields& fields);

// Each decodes a whole update message, then binds its key, finds its book
// and merges it into the book's cache, and fills the member from the cache.
// False, with nothing changed, for a cut-off or malformed message or an
// index without a book.
QV_INTERNAL bool DecodeBookAddUpdate(Session* session, const uint8_t* body, uint32_t length,
                                     _QVBOOK_ADD_UPDATE& out);
QV_INTERNAL bool DecodeBookChangeUpdate(Session* session, const uint8_t* body, uint32_t length,
                                        _QVBOOK_CHANGE_UPDATE& out);
QV_INTERNAL bool DecodeBookDeleteUpdate(Session* session, const uint8_t* body, uint32_t length,
                                        _QVBOOK_DELETE_UPDATE& out);
QV_INTERNAL bool DecodeBookTradeUpdate(Session* session, const uint8_t* body, uint32_t length,
                                       _QVBOOK_TRADE_UPDATE& out);

}  // namespace qvlib

#endif  // QV_BOOKSUBSCRIPTIONS_H
