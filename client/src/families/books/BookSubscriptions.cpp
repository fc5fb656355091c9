// Book subscriptions, the book table with its caches, and the decoding and
// delivery of book add (37), change (38), delete (39) and trade (41)
// updates.
//
// The four updates share one head: a key word (unsigned varint; bit 0 set
// = a feed byte and a 35-byte wire symbol follow, the value shifted right
// by one is the book index), a field mask byte, then the reference and the
// time (microseconds) as signed varint differences from the previous
// message of the same kind for the book. The fields the mask selects follow
// in a fixed order; a price is a precision code byte and an unsigned varint
// mantissa.
#include "families/books/BookSubscriptions.h"

#include <cassert>
#include <cstring>
#include <functional>
#include <string_view>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/TimeConversion.h"
#include "wire/UpdateReader.h"
#include "wire/WireNumbers.h"

namespace qvlib {

// The feed source is part of the key, so one symbol on two feeds makes two books with separate
// counts, indexes and caches.
BookKey::BookKey(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol) {
  bytes[0] = feedSource;
  std::memcpy(bytes + 1, &symbol, sizeof symbol);
}

// Equality is bytewise over the whole key, so symbols match only if their wire forms agree in
// every byte, including any bytes behind the text.
bool BookKey::operator==(const BookKey& o) const {
  return std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

// Hashes exactly the bytes that operator== compares. The two must cover the same range, or equal
// keys could land in different buckets and a lookup would miss.
size_t BookKeyHash::operator()(const BookKey& key) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
}

namespace {

bool IsBookUpdateType(uint32_t updateType) {
  return updateType == QVStreamUpdateTypeBookAdd || updateType == QVStreamUpdateTypeBookChange ||
         updateType == QVStreamUpdateTypeBookDelete || updateType == QVStreamUpdateTypeBookTrade;
}

// The record bytes an update of the type uses; the rest is zero.
size_t BookRecordBytes(uint32_t updateType) {
  // The size counts from the start of the record, so the part before the member is included.
  // Change falls under the default and uses the add size, which holds only while both records
  // share one layout.
  constexpr size_t kHead = offsetof(_QVSTREAM_UPDATE, member);
  switch (updateType) {
    case QVStreamUpdateTypeBookDelete:
      return kHead + sizeof(_QVBOOK_DELETE_UPDATE);
    case QVStreamUpdateTypeBookTrade:
      return kHead + sizeof(_QVBOOK_TRADE_UPDATE);
    default:
      return kHead + sizeof(_QVBOOK_ADD_UPDATE);
  }
}

// Add and change share one layout.
template <typename Out>
void MergeEntry(BookEntryData& d, const BookUpdateHeader& h, const BookUpdateFields& f,
                uint8_t feedSource, const _QVSYMBOL& symbol, RunningTimeConverter& times,
                uint8_t* member) {
  // The new state is built in m first, then written to the cache record d and to the outgoing
  // record, so both always hold the same values.
  BookEntryData m;
  // The signed difference is added as unsigned, modulo 2^64, so negative steps work: a reference
  // of 1000 and a difference of -3 give 997.
  m.reference = d.reference + static_cast<uint64_t>(h.referenceDifference);
  m.time = d.time + static_cast<uint64_t>(h.timeDifference);
  m.feedSource = feedSource;
  // Each mask bit chooses between the value just sent and the one kept from the last message of
  // this kind. With a mask of 0x03 price and size are new, while auxiliary, side, position and
  // participant carry over.
  m.price = Pick(h.mask, 0x01, f.price, d.price);
  m.size = Pick(h.mask, 0x02, f.size, d.size);
  m.auxiliary = Pick(h.mask, 0x04, f.auxiliary, d.auxiliary);
  m.side = Pick(h.mask, 0x08, f.side, d.side);
  m.position = Pick(h.mask, 0x10, f.position, d.position);
  std::memcpy(m.participant, (h.mask & 0x20) ? f.participant : d.participant, sizeof m.participant);
  d.reference = m.reference;
  d.time = m.time;
  d.feedSource = m.feedSource;
  d.price = m.price;
  d.size = m.size;
  d.auxiliary = m.auxiliary;
  d.side = m.side;
  d.position = m.position;
  std::memcpy(d.participant, m.participant, sizeof d.participant);
  Out& out = *reinterpret_cast<Out*>(member);  // every field set below
  out.reference = m.reference;
  out.feedSource = m.feedSource;
  out.symbol = symbol;
  // Only the outgoing record gets the converted time. The cache keeps raw microseconds, because
  // the next difference is added to them.
  out.time = times.Convert(m.time);
  out.reserved = 0;
  out.side = m.side;
  out.position = m.position;
  out.price = m.price;
  out.size = m.size;
  out.auxiliary = m.auxiliary;
  std::memcpy(out.participant, m.participant, sizeof out.participant);
}

// Works like MergeEntry on the delete record alone, so a delete neither uses nor moves the running
// reference and time of the adds. Side and position keep their add bits, 0x08 and 0x10; other mask
// bits have no effect.
void MergeDelete(BookDeleteData& d, const BookUpdateHeader& h, const BookUpdateFields& f,
                 uint8_t feedSource, const _QVSYMBOL& symbol, RunningTimeConverter& times,
                 uint8_t* member) {
  BookDeleteData m;
  m.reference = d.reference + static_cast<uint64_t>(h.referenceDifference);
  m.time = d.time + static_cast<uint64_t>(h.timeDifference);
  m.feedSource = feedSource;
  m.side = Pick(h.mask, 0x08, f.side, d.side);
  m.position = Pick(h.mask, 0x10, f.position, d.position);
  d.reference = m.reference;
  d.time = m.time;
  d.feedSource = m.feedSource;
  d.side = m.side;
  d.position = m.position;
  _QVBOOK_DELETE_UPDATE& out =
      *reinterpret_cast<_QVBOOK_DELETE_UPDATE*>(member);  // every field set below
  out.reference = m.reference;
  out.feedSource = m.feedSource;
  out.symbol = symbol;
  out.time = times.Convert(m.time);
  out.reserved = 0;
  out.side = m.side;
  out.position = m.position;
}

// A trade has no position or participant, so only bits 0x01 to 0x08 count. Its reference and time
// run separately from those of the other three kinds.
void MergeTrade(BookTradeData& d, const BookUpdateHeader& h, const BookUpdateFields& f,
                uint8_t feedSource, const _QVSYMBOL& symbol, RunningTimeConverter& times,
                uint8_t* member) {
  BookTradeData m;
  m.reference = d.reference + static_cast<uint64_t>(h.referenceDifference);
  m.time = d.time + static_cast<uint64_t>(h.timeDifference);
  m.feedSource = feedSource;
  m.price = Pick(h.mask, 0x01, f.price, d.price);
  m.size = Pick(h.mask, 0x02, f.size, d.size);
  m.auxiliary = Pick(h.mask, 0x04, f.auxiliary, d.auxiliary);
  m.side = Pick(h.mask, 0x08, f.side, d.side);
  d.reference = m.reference;
  d.time = m.time;
  d.feedSource = m.feedSource;
  d.price = m.price;
  d.size = m.size;
  d.auxiliary = m.auxiliary;
  d.side = m.side;
  _QVBOOK_TRADE_UPDATE& out =
      *reinterpret_cast<_QVBOOK_TRADE_UPDATE*>(member);  // every field set below
  out.reference = m.reference;
  out.feedSource = m.feedSource;
  out.symbol = symbol;
  out.time = times.Convert(m.time);
  out.reserved = 0;
  out.price = m.price;
  out.size = m.size;
  out.auxiliary = m.auxiliary;
  out.side = m.side;
}

}  // namespace

// Returns the number of bytes read. Success takes at least two, the code and one mantissa byte, so
// 0 can only mean failure, and price is then left untouched.
uint32_t DecodeBookPrice(const uint8_t* bytes, uint32_t available, _QVPRICE& price) {
  if (bytes == nullptr) return 0;
  UpdateReader in(bytes, available);
  uint8_t code = 0;
  uint32_t mantissa = 0;
  if (!in.Byte(code) || !in.VarUInt32(mantissa)) return 0;
  price = MakeQVPrice(mantissa, code);
  return in.used();
}

// Returns the bytes used by the head, or 0 if it is cut off or malformed, in which case header
// keeps its old content. The fields start at body plus the returned value.
uint32_t DecodeBookUpdateHeader(const uint8_t* body, uint32_t length, BookUpdateHeader& header) {
  if (body == nullptr) return 0;
  UpdateReader in(body, length);
  BookUpdateHeader h;
  uint32_t keyWord = 0;
  if (!in.VarUInt32(keyWord)) return 0;
  // A key word of 13 is binary 1101: bit 0 marks the update as keyed and the index is 6. A later
  // update of that book can send 12, the same index without feed and symbol.
  h.index = keyWord >> 1;
  h.keyed = (keyWord & 1) != 0;
  if (h.keyed) {
    if (!in.Byte(h.feedSource)) return 0;
    // This is a pointer into the body and not a copy, so the header is usable only as long as the
    // body is.
    h.symbol = in.Bytes(sizeof(Sorvanta::LONG_SYMBOL));
  }
  in.Byte(h.mask);
  in.VarInt64(h.referenceDifference);
  in.VarInt64(h.timeDifference);
  // The reads above do not check their own results. This one test covers them, including a symbol
  // that did not fit, and must stay ahead of the assignment to header.
  if (!in.ok()) return 0;
  header = h;
  return in.used();
}

bool DecodeBookUpdateFields(uint32_t updateType, uint8_t mask, const uint8_t* bytes,
                            uint32_t available, BookUpdateFields& fields) {
  if (!IsBookUpdateType(updateType)) return false;
  // Null bytes count as an empty input, so an update whose mask selects nothing still decodes,
  // while one that selects a field fails.
  UpdateReader in(bytes, bytes == nullptr ? 0 : available);
  BookUpdateFields f;
  uint8_t b = 0;
  switch (updateType) {
    case QVStreamUpdateTypeBookAdd:
    case QVStreamUpdateTypeBookChange:
      // The tests must stay in this order, since the fields carry no tags and each one starts
      // where the previous one ended. Skipping or swapping one would misread all that follow.
      if (mask & 0x01) in.Field(&DecodeBookPrice, f.price);
      if (mask & 0x02) in.VarUInt32(f.size);
      if (mask & 0x04) in.VarUInt32(f.auxiliary);
      if ((mask & 0x08) && in.Byte(b)) f.side = b;
      if (mask & 0x10) in.VarUInt32(f.position);
      if (mask & 0x20) {
        // Bytes gives null when fewer than four are left. The copy is then skipped and the check
        // after the switch rejects the update.
        if (const uint8_t* p = in.Bytes(4)) std::memcpy(f.participant, p, 4);
      }
      break;
    case QVStreamUpdateTypeBookDelete:
      if ((mask & 0x08) && in.Byte(b)) f.side = b;
      if (mask & 0x10) in.VarUInt32(f.position);
      break;
    default:  // trade
      if (mask & 0x01) in.Field(&DecodeBookPrice, f.price);
      if (mask & 0x02) in.VarUInt32(f.size);
      if (mask & 0x04) in.VarUInt32(f.auxiliary);
      if ((mask & 0x08) && in.Byte(b)) f.side = b;
      break;
  }
  // Fields are handed over only when all selected ones were read, so a caller never sees a
  // half-filled set.
  if (!in.ok()) return false;
  fields = f;
  return true;
}

BookSubscriptions::BookSubscriptions(Session* session)
    : session_(session), record_(new _QVSTREAM_UPDATE()) {}

BookSubscriptions::~BookSubscriptions() = default;

// Counts a subscription without making a table entry; the entry and its cache appear when Bind
// handles the book's first keyed update. A book not yet counted starts at zero and becomes 1.
void BookSubscriptions::Subscribe(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  ++counts_[BookKey(feedSource, symbol)];
}

// Only the last unsubscription frees the book: from 2 the count drops to 1 and the cache stays,
// from 1 both the count and the table entry go. A book without a count is ignored, so the number
// cannot fall below zero.
void BookSubscriptions::Unsubscribe(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto it = counts_.find(BookKey(feedSource, symbol));
  if (it == counts_.end()) return;
  if (--it->second != 0) return;
  counts_.erase(it);
  // RemoveEntry takes the same mutex again, which works because it is recursive.
  RemoveEntry(feedSource, symbol);
}

// Takes no lock itself; Bind calls it with the mutex held. The key is built from the entry before
// the entry is erased, and both maps lose the book together.
void BookSubscriptions::EraseIndex(uint32_t index) {
  const auto it = books_.find(index);
  if (it == books_.end()) return;
  indexOf_.erase(BookKey(it->second.feedSource, it->second.symbol));
  books_.erase(it);
}

// The counterpart of EraseIndex, starting from the key instead of the index. It too clears both
// maps, so that neither refers to a book the other has dropped.
void BookSubscriptions::RemoveEntry(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto it = indexOf_.find(BookKey(feedSource, symbol));
  if (it == indexOf_.end()) return;
  books_.erase(it->second);
  indexOf_.erase(it);
}

BookEntry* BookSubscriptions::FindLocked(uint32_t index) {
  const auto it = books_.find(index);
  return it == books_.end() ? nullptr : &it->second;
}

// The lock covers the lookup only. The returned pointer is good until the entry is removed, so a
// caller must not keep it across an unsubscription or a Reset.
const BookEntry* BookSubscriptions::Find(uint32_t index) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return FindLocked(index);
}

// Keeps books_ and indexOf_ mirror images: one index per book and one book per index. A known book
// with the same index changes nothing, a known book with a new index is moved, and an unknown book
// gets a fresh cache.
void BookSubscriptions::Bind(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol,
                             uint32_t index) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const BookKey key(feedSource, symbol);
  const auto found = indexOf_.find(key);
  if (found != indexOf_.end()) {
    const uint32_t old = found->second;
    if (old == index) return;
    // The book moves with its cache and running values, in the same node.
    auto node = books_.extract(old);
    // Say book A is at 5, B is at 7, and A is now announced at 7. A's node is taken out, B is
    // erased from both maps, then A goes in at 7. B has to go first, because an insert does not
    // replace an occupied key.
    EraseIndex(index);  // another book's entry; found stays valid
    found->second = index;
    if (node.empty()) return;
    node.key() = index;
    books_.insert(std::move(node));
    return;
  }
  // The index may still belong to another book. Overwriting only books_ would leave that book's
  // key pointing here, and unsubscribing it would then delete the new book's entry.
  EraseIndex(index);
  _QVSYMBOL converted{};
  Helpers::ConvertSymbol(symbol, converted);  // used as far as it converts
  BookEntry entry;
  entry.symbol = symbol;
  entry.feedSource = feedSource;
  entry.cache = std::make_shared<BookStreamCache>(converted);
  books_[index] = std::move(entry);
  indexOf_[key] = index;
}

// All three maps are emptied under one lock, so no other locked call finds counts or indexes whose
// books are already gone.
void BookSubscriptions::Reset() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  books_.clear();
  indexOf_.clear();
  counts_.clear();
}

bool BookSubscriptions::Merge(uint32_t updateType, const uint8_t* body, uint32_t length,
                              uint8_t* member, char* keyBuffer, size_t& keyLength) {
  // Set before any return, so a failed merge always reports an empty key.
  keyLength = 0;
  if (!IsBookUpdateType(updateType) || body == nullptr || member == nullptr) return false;
  // The whole message is decoded before anything changes: a cut-off or
  // malformed update neither binds its key nor moves a running value.
  BookUpdateHeader h;
  const uint32_t used = DecodeBookUpdateHeader(body, length, h);
  if (used == 0) return false;
  BookUpdateFields f;
  // The head never uses more than the length, so length - used cannot wrap. At the end of the body
  // it is 0, which suits an empty mask.
  if (!DecodeBookUpdateFields(updateType, h.mask, body + used, length - used, f)) return false;

  // A keyed update binds its book: a change of the table, under the lock.
  // Finding and merging only read the table, which no other thread changes
  // (see the class), so they go without it.
  if (h.keyed) {
    Sorvanta::LONG_SYMBOL symbol;
    // Copied out because the symbol can start at any byte of the body.
    std::memcpy(&symbol, h.symbol, sizeof symbol);
    Bind(h.feedSource, symbol, h.index);
  }
  BookEntry* entry = FindOnDispatchThread(h.index);
  // An update without a key for an index that was never bound, or whose book has been freed, is
  // dropped here: there are no running values to apply its differences to.
  if (entry == nullptr) return false;
  BookStreamCache& cache = *entry->cache;
  switch (updateType) {
    case QVStreamUpdateTypeBookAdd:
      // The feed source comes from the table entry and not from the head, because an update
      // without a key carries no feed byte.
      MergeEntry<_QVBOOK_ADD_UPDATE>(cache.GetAddData(), h, f, entry->feedSource, cache.GetSymbol(),
                                     cache.GetTimeConverter(), member);
      break;
    case QVStreamUpdateTypeBookChange:
      MergeEntry<_QVBOOK_CHANGE_UPDATE>(cache.GetChangeData(), h, f, entry->feedSource,
                                        cache.GetSymbol(), cache.GetTimeConverter(), member);
      break;
    case QVStreamUpdateTypeBookDelete:
      MergeDelete(cache.GetDeleteData(), h, f, entry->feedSource, cache.GetSymbol(),
                  cache.GetTimeConverter(), member);
      break;
    default:
      MergeTrade(cache.GetTradeData(), h, f, entry->feedSource, cache.GetSymbol(),
                 cache.GetTimeConverter(), member);
      break;
  }
  // The key is cut to the buffer size and gets no terminating zero, so it must be read together
  // with keyLength. A null buffer means the caller needs no key.
  if (keyBuffer != nullptr) {
    const std::string& key = cache.GetRecordKey();
    keyLength = key.size() < kSymbolKeyBufferSize ? key.size() : kSymbolKeyBufferSize;
    std::memcpy(keyBuffer, key.data(), keyLength);
  }
  return true;
}

// Runs on the message thread only, as the assertion states, because Merge reads the table without
// the lock.
void BookSubscriptions::DeliverUpdate(uint32_t updateType, const uint8_t* body, uint32_t length) {
  if (!IsBookUpdateType(updateType)) return;
  assert(IsMessageThread(session_->GetServerConnection()));
  const KeptRecordLease lease(*record_, recordInUse_);
  _QVSTREAM_UPDATE& record = lease.record();
  // Clears what the previous update left in the record. A delete fills fewer bytes than an add,
  // and the old tail would otherwise remain behind it.
  std::memset(&record, 0, kBookRecordBytes);
  // A copy of the cache's key: a handler may end the cache's life (one that
  // pumps messages may handle an unsubscription).
  char keyBuffer[kSymbolKeyBufferSize];
  size_t keyLength = 0;
  // Nothing is delivered for an update that does not decode or whose book is unknown.
  if (!Merge(updateType, body, length, record.member, keyBuffer, keyLength)) return;
  record.updateType = static_cast<QVStreamUpdateType>(updateType);
  const std::string_view key(keyBuffer, keyLength);
  // The true lets the record go through the queue, unlike the delete-range update, which passes
  // false. The key views a buffer on this stack frame and ends with the call.
  DeliverStreamRecord(session_, &record, true, BookRecordBytes(updateType), &key);
}

namespace {

// The decoders of single book updates, without a socket: each merges one
// body into its record as an update of the session's books.
template <typename Record>
bool DecodeBookUpdate(Session* session, uint32_t updateType, const uint8_t* body, uint32_t length,
                      Record& out) {
  // No key buffer is passed, since nothing is delivered. The merge still works on the session's
  // real caches, so decoding one body twice adds its differences twice. On false, out is left as
  // it was.
  size_t keyLength = 0;
  return session != nullptr &&
         session->GetBookSubscriptions()->Merge(
             updateType, body, length, reinterpret_cast<uint8_t*>(&out), nullptr, keyLength);
}

}  // namespace

bool DecodeBookAddUpdate(Session* session, const uint8_t* body, uint32_t length,
                         _QVBOOK_ADD_UPDATE& out) {
  return DecodeBookUpdate(session, QVStreamUpdateTypeBookAdd, body, length, out);
}

bool DecodeBookChangeUpdate(Session* session, const uint8_t* body, uint32_t length,
                            _QVBOOK_CHANGE_UPDATE& out) {
  return DecodeBookUpdate(session, QVStreamUpdateTypeBookChange, body, length, out);
}

bool DecodeBookDeleteUpdate(Session* session, const uint8_t* body, uint32_t length,
                            _QVBOOK_DELETE_UPDATE& out) {
  return DecodeBookUpdate(session, QVStreamUpdateTypeBookDelete, body, length, out);
}

bool DecodeBookTradeUpdate(Session* session, const uint8_t* body, uint32_t length,
                           _QVBOOK_TRADE_UPDATE& out) {
  return DecodeBookUpdate(session, QVStreamUpdateTypeBookTrade, body, length, out);
}

// Uses find and not operator[], which would add a zero count for each book merely asked about and
// so inflate CountedBooks.
uint32_t BookSubscriptions::GetCount(uint8_t feedSource, const Sorvanta::LONG_SYMBOL& symbol) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto it = counts_.find(BookKey(feedSource, symbol));
  return it == counts_.end() ? 0 : it->second;
}

// Unsubscribe erases a count when it reaches zero, so the map size is the number of books with at
// least one subscription.
size_t BookSubscriptions::CountedBooks() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return counts_.size();
}

// Can differ from CountedBooks: a subscribed book has no entry before its first keyed update, and
// a keyed update makes an entry without looking at the counts.
size_t BookSubscriptions::EntryCount() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return books_.size();
}

}  // namespace qvlib
