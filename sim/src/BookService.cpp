/*
 * Simulates the server's side of order books: it answers stream, snapshot and statistics requests
 * from kept or scripted data, and builds the book updates pushed to a client. Updates are compact,
 * naming a book by index and carrying differences from earlier values, so the service mirrors for
 * each connection what the client's table should hold. UpdateBody advances that mirror each time
 * it builds a body, so bodies must reach the client once each and in the order they were built.
 * One mutex guards the settings, the request log and the mirrors, since requests arrive on the
 * connections' own threads.
 */
#include "qvsim/BookService.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace qvsim {

namespace {

constexpr size_t kSymbolSize = 35;
// The fields of a stream request end at byte 45 (id 8, request type 1, symbol 35, feed 1), those
// of a snapshot request at 44. The rest, 64 and 16 bytes, is expected to be zero; a statistics
// request has no such tail.
constexpr size_t kStreamRequestSize = 109;
constexpr size_t kSnapshotRequestSize = 60;
constexpr size_t kStatisticsRequestSize = 44;

// Updates carry the code first and then a mantissa of variable length, unlike the fixed 5-byte
// price field of the snapshot and statistics answers, which starts with the mantissa.
void AppendPrice(Bytes& out, const WirePrice& price) {
  AppendU8(out, price.code);
  AppendVarUInt(out, price.mantissa);
}

// True when nothing lies at or after the given position, as for a statistics request of exactly 44
// bytes.
bool ZeroFrom(const Bytes& body, size_t from) {
  for (size_t i = from; i < body.size(); ++i) {
    if (body[i] != 0) return false;
  }
  return true;
}

}  // namespace

uint16_t MessageTypeOf(BookKind kind) {
  switch (kind) {
    case BookKind::kAdd:
      return kBookAddType;
    case BookKind::kChange:
      return kBookChangeType;
    case BookKind::kDelete:
      return kBookDeleteType;
    default:
      return kBookTradeType;
  }
}

BookService::BookService(Server& server) : server_(server) {
  for (uint16_t type :
       {kBookStreamRequestType, kBookSnapshotRequestType, kBookStatisticsRequestType}) {
    server_.SetHandler(type, [this](int connection, const ReceivedFrame& frame) {
      return Answer(connection, frame);
    });
  }
}

// Each ClearHandler waits for a running call to end, so Answer cannot touch the members after they
// are gone.
BookService::~BookService() {
  server_.ClearHandler(kBookStreamRequestType);
  server_.ClearHandler(kBookSnapshotRequestType);
  server_.ClearHandler(kBookStatisticsRequestType);
}

void BookService::SetStreamResponseCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamCode_ = code;
}

// A negative feed makes stream answers repeat the feed of the request; any other value is cut to 8
// bits and sent instead.
void BookService::SetAnswerFeed(int feed) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerFeed_ = feed;
}

void BookService::SetAnswering(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answer;
}

void BookService::SetSnapshotResponseCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshotCode_ = code;
}

void BookService::SetStatisticsResponseCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  statisticsCode_ = code;
}

// The body serves one request of the type and is then dropped. A second call before that request
// replaces the first, and an empty body leads to the normal answer.
void BookService::ScriptNextAnswer(uint16_t requestType, const Bytes& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[requestType] = body;
}

void BookService::SetBook(uint8_t feed, const WireSymbol& symbol, uint64_t snapshotValue,
                          const std::vector<BookLevel>& levels) {
  std::lock_guard<std::mutex> lock(mutex_);
  books_[Key(feed, symbol)] = KeptBook{snapshotValue, levels};
}

void BookService::SetPriceStatistics(uint8_t feed, const WireSymbol& symbol,
                                     const std::vector<PriceStatistic>& statistics) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_[Key(feed, symbol)] = statistics;
}

std::vector<BookRequest> BookService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool BookService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  std::map<uint16_t, size_t> perType;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= n) {
        // Tallies all requests recorded so far, even beyond n. The mutex must be free again before
        // the wait on the server, as Answer takes it.
        for (const BookRequest& r : requests_) ++perType[r.type];
        break;
      }
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A request is recorded here while its handler runs, just before the
  // server records the frame: wait for those too, so that a caller that
  // looks at the frames next finds them.
  for (const auto& entry : perType) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!server_.WaitForFramesOfType(entry.first, entry.second,
                                     std::max(left, std::chrono::milliseconds(0)))) {
      return false;
    }
  }
  return true;
}

// Number of subscriptions still held by successful stream answers, 0 for an unknown connection or
// book. The feed is the one answered, which SetAnswerFeed can make differ from the one requested.
uint32_t BookService::CountOf(int connection, uint8_t feed, const WireSymbol& symbol) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto c = connections_.find(connection);
  if (c == connections_.end()) return 0;
  const auto it = c->second.counts.find(Key(feed, symbol));
  return it == c->second.counts.end() ? 0 : it->second;
}

std::vector<Reply> BookService::Answer(int connection, const ReceivedFrame& frame) {
  const Bytes& body = frame.body;
  BookRequest request;
  request.connection = connection;
  request.type = frame.type;
  request.size = body.size();
  request.received = frame.received;
  size_t symbolAt = 0;
  size_t feedAt = 0;
  size_t fieldsEnd = 0;
  size_t expected = 0;
  switch (frame.type) {
    case kBookStreamRequestType:
      symbolAt = 9, feedAt = 44, fieldsEnd = 45, expected = kStreamRequestSize;
      break;
    case kBookSnapshotRequestType:
      symbolAt = 8, feedAt = 43, fieldsEnd = 44, expected = kSnapshotRequestSize;
      break;
    default:
      symbolAt = 9, feedAt = 8, fieldsEnd = 44, expected = kStatisticsRequestSize;
      break;
  }
  // A body too short for its fields is neither logged in requests_ nor answered, and a script
  // waiting for that type is kept.
  if (body.size() < fieldsEnd) return {};
  request.requestId = wire::GetU64(body.data());
  if (frame.type == kBookStreamRequestType) request.requestType = body[8];
  std::memcpy(request.symbol.data(), body.data() + symbolAt, kSymbolSize);
  request.feed = body[feedAt];
  // Only noted for the test to check: a request with a wrong length or a tail that is not zero is
  // still answered.
  request.tailZero = body.size() == expected && ZeroFrom(body, fieldsEnd);

  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  if (!answering_) return {};
  Reply reply;
  const auto script = scripted_.find(frame.type);
  if (script != scripted_.end()) {
    reply.body = script->second;
    scripted_.erase(script);
    // The test cannot know the id in advance, so the first 8 bytes of a script are overwritten
    // with the request's id, low byte first: id 258 gives 2, 1 and six zeros. Shorter scripts go
    // out unchanged.
    if (reply.body.size() >= 8) {
      for (int i = 0; i < 8; ++i)
        reply.body[i] = static_cast<uint8_t>(request.requestId >> (8 * i));
    }
  }
  const Key key(request.feed, request.symbol);
  switch (frame.type) {
    case kBookStreamRequestType: {
      reply.type = kBookStreamAnswerType;
      const uint8_t feed = answerFeed_ < 0 ? request.feed : static_cast<uint8_t>(answerFeed_);
      // A scripted answer skips this block, so it changes no subscription count, whatever code it
      // carries.
      if (reply.body.empty()) {
        reply.body = StreamAnswerBody(request.requestId, request.requestType, streamCode_, feed);
        // Counted as the client counts: under the answer's feed, only on
        // success and only for subscribe and unsubscribe.
        if (streamCode_ == 1) {
          ConnectionState& c = connections_[connection];
          const Key counted(feed, request.symbol);
          if (request.requestType == 1) {
            ++c.counts[counted];
          } else if (request.requestType == 2) {
            const auto it = c.counts.find(counted);
            // With a count of 2, the first unsubscribe leaves 1 and the second removes the entry
            // and the book's update state. An unsubscribe without a count changes nothing.
            if (it != c.counts.end() && --it->second == 0) {
              c.counts.erase(it);
              Forget(c, counted);
            }
          }
        }
      }
      break;
    }
    case kBookSnapshotRequestType: {
      reply.type = kBookSnapshotAnswerType;
      if (reply.body.empty()) {
        const auto it = books_.find(key);
        // Stands in for a book that was never set, so the answer has no levels. It is a named
        // object because the reference below must stay valid until the body is built.
        const KeptBook empty;
        const KeptBook& book = it == books_.end() ? empty : it->second;
        reply.body = SnapshotAnswerBody(request.requestId, snapshotCode_, request.feed, book.value,
                                        book.levels);
      }
      break;
    }
    default: {
      reply.type = kBookStatisticsAnswerType;
      if (reply.body.empty()) {
        const auto it = statistics_.find(key);
        reply.body = StatisticsAnswerBody(
            request.requestId, statisticsCode_, request.feed,
            it == statistics_.end() ? std::vector<PriceStatistic>() : it->second);
      }
      break;
    }
  }
  return {reply};
}

// Finds the book's state or creates it under the next free index. A new state is not yet bound,
// which makes its first update carry the full key.
BookService::BookState& BookService::StateOf(ConnectionState& c, const Key& key) {
  auto it = c.books.find(key);
  if (it == c.books.end()) {
    it = c.books.emplace(key, BookState{}).first;
    it->second.index = c.nextIndex++;
  }
  return it->second;
}

// Drops what is mirrored for the book, so a later update starts again with a key, a new index and
// full values. clientIndex means something only while the book is bound, hence the check before
// erasing from boundAt.
void BookService::Forget(ConnectionState& c, const Key& key) {
  const auto it = c.books.find(key);
  if (it == c.books.end()) return;
  if (it->second.bound) c.boundAt.erase(it->second.clientIndex);
  c.books.erase(it);
}

// Builds one update and moves the running values on. The key is sent when the client has not yet
// seen the book's present index; later updates carry the index alone. For index 3 the leading
// number is 7 with the key and 6 without it.
Bytes BookService::UpdateBody(int connection, BookKind kind, uint8_t feed, const WireSymbol& symbol,
                              uint8_t mask, const BookFields& fields, uint64_t reference,
                              uint64_t epochMicros) {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionState& c = connections_[connection];
  const Key key(feed, symbol);
  // Must come before the lookup below, so that a new book gets an index of its own.
  StateOf(c, key);
  BookState& s = c.books[key];
  const bool keyed = !s.bound || s.clientIndex != s.index;
  if (keyed) {
    // What the client's table does with the key. A book that held the
    // index loses its entry and starts afresh under an index of its own.
    const auto holder = c.boundAt.find(s.index);
    // Happens when Rebind gave this book an index another one holds. The other book becomes
    // unbound, so its next update carries its key and counts from zero again.
    if (holder != c.boundAt.end() && holder->second != key) {
      BookState& other = c.books[holder->second];
      other = BookState{};
      other.index = c.nextIndex++;
      c.boundAt.erase(holder);
    }
    if (s.bound) {
      c.boundAt.erase(s.clientIndex);  // moved: the running values go with it
    } else {
      s.reference.fill(0);
      s.time.fill(0);
    }
    // Comes after both erasures, so that boundAt ends with one entry for this book, at the index
    // the client is about to learn.
    c.boundAt[s.index] = key;
    s.bound = true;
    s.clientIndex = s.index;
  }
  // Each kind of update has running values of its own, so an add does not affect the differences
  // of the next change.
  const size_t k = static_cast<size_t>(kind);
  // The unsigned subtraction wraps, and the cast turns that into a signed step: 1000 then 990
  // gives -10. The stored values may be replaced only after both differences are taken.
  const int64_t referenceDifference = static_cast<int64_t>(reference - s.reference[k]);
  const int64_t timeDifference = static_cast<int64_t>(epochMicros - s.time[k]);
  s.reference[k] = reference;
  s.time[k] = epochMicros;
  return EncodeUpdate(s.index, keyed ? &feed : nullptr, keyed ? &symbol : nullptr, mask,
                      referenceDifference, timeDifference, FieldBytes(kind, mask, fields));
}

// The mirror has moved on even when the send fails, so the result matters: after false, the next
// difference builds on an update that was not sent.
bool BookService::Push(int connection, BookKind kind, uint8_t feed, const WireSymbol& symbol,
                       uint8_t mask, const BookFields& fields, uint64_t reference,
                       uint64_t epochMicros) {
  return server_.SendFrame(
      connection, MessageTypeOf(kind),
      UpdateBody(connection, kind, feed, symbol, mask, fields, reference, epochMicros));
}

// The body names the book by feed and symbol and gives the time in full, so it neither uses nor
// changes the mirrored state.
bool BookService::PushDeleteRange(int connection, uint8_t feed, const WireSymbol& symbol,
                                  uint64_t epochMicros, uint8_t side, uint32_t start,
                                  uint32_t end) {
  return server_.SendFrame(connection, kBookDeleteRangeType,
                           DeleteRangeBody(feed, symbol, epochMicros, side, start, end));
}

// Changes only the server's index. clientIndex keeps the old one, and that mismatch makes the next
// UpdateBody send the key, while the running values carry on.
void BookService::Rebind(int connection, uint8_t feed, const WireSymbol& symbol, uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionState& c = connections_[connection];
  // The client keeps the book under its old index until the key arrives.
  StateOf(c, Key(feed, symbol)).index = index;
  // Keeps later books off the chosen index: with 4 as the next free index, a rebind to 10 makes
  // the next new book 11.
  if (index >= c.nextIndex) c.nextIndex = index + 1;
}

// The index the next update will use, which after Rebind can differ from the one the client knows.
// An unknown book gives 0.
uint32_t BookService::IndexOf(int connection, uint8_t feed, const WireSymbol& symbol) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto c = connections_.find(connection);
  if (c == connections_.end()) return 0;
  const auto s = c->second.books.find(Key(feed, symbol));
  return s == c->second.books.end() ? 0 : s->second.index;
}

// Forgets the subscription counts, indexes and running values of the connection. The client is
// told nothing; the next update of each book carries its key and full values.
void BookService::Reset(int connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
}

bool BookService::SendBurst(int connection, const Bytes& frames) {
  return server_.SendRaw(connection, frames);
}

// Writes exactly what it is given, without looking at the mirrored state. The symbol pointer alone
// decides whether a key is written; a null feed beside a symbol is written as 0.
Bytes BookService::EncodeUpdate(uint32_t index, const uint8_t* keyFeed, const WireSymbol* keySymbol,
                                uint8_t mask, int64_t referenceDifference, int64_t timeDifference,
                                const Bytes& fields) {
  Bytes out;
  out.reserve(24 + kSymbolSize + fields.size());
  const bool keyed = keySymbol != nullptr;
  // Bit 0 says whether a key follows and the index sits above it. Widening first keeps the top bit
  // of a large index from being shifted out.
  AppendVarUInt(out, (static_cast<uint64_t>(index) << 1) | (keyed ? 1 : 0));
  if (keyed) {
    AppendU8(out, keyFeed != nullptr ? *keyFeed : 0);
    out.insert(out.end(), keySymbol->begin(), keySymbol->end());
  }
  AppendU8(out, mask);
  AppendVarInt(out, referenceDifference);
  AppendVarInt(out, timeDifference);
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

// Writes the fields chosen by the mask in rising bit order: 0x0B on an add gives price, size and
// side. Bits the kind has no field for add no bytes, though the mask itself is sent unchanged, so
// 0x1F on a delete writes just side and position.
Bytes BookService::FieldBytes(BookKind kind, uint8_t mask, const BookFields& f) {
  Bytes out;
  switch (kind) {
    case BookKind::kAdd:
    case BookKind::kChange:
      if (mask & 0x01) AppendPrice(out, f.price);
      if (mask & 0x02) AppendVarUInt(out, f.size);
      if (mask & 0x04) AppendVarUInt(out, f.auxiliary);
      if (mask & 0x08) AppendU8(out, f.side);
      if (mask & 0x10) AppendVarUInt(out, f.position);
      if (mask & 0x20) out.insert(out.end(), f.participant.begin(), f.participant.end());
      break;
    case BookKind::kDelete:
      if (mask & 0x08) AppendU8(out, f.side);
      if (mask & 0x10) AppendVarUInt(out, f.position);
      break;
    case BookKind::kTrade:
      if (mask & 0x01) AppendPrice(out, f.price);
      if (mask & 0x02) AppendVarUInt(out, f.size);
      if (mask & 0x04) AppendVarUInt(out, f.auxiliary);
      if (mask & 0x08) AppendU8(out, f.side);
      break;
  }
  return out;
}

Bytes BookService::DeleteRangeBody(uint8_t feed, const WireSymbol& symbol, uint64_t epochMicros,
                                   uint8_t side, uint32_t start, uint32_t end) {
  // The body is 65 bytes long and starts with 8 zero bytes; the feed follows at offset 8 and the
  // symbol at 9.
  Bytes out(8, 0);
  AppendU8(out, feed);
  out.insert(out.end(), symbol.begin(), symbol.end());
  AppendLE64(out, epochMicros);
  AppendLE32(out, 0);
  AppendU8(out, side);
  AppendLE32(out, start);
  AppendLE32(out, end);
  return out;
}

Bytes BookService::StreamAnswerBody(uint64_t requestId, uint8_t requestType, uint8_t code,
                                    uint8_t feed) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendU8(out, requestType);
  AppendU8(out, code);
  AppendU8(out, feed);
  return out;
}

// The header takes 40 bytes, the last 16 of them zero, and the levels follow. A negative
// announcedCount states the real number of levels; any other value is stated as given and does not
// change how many are written.
Bytes BookService::SnapshotAnswerBody(uint64_t requestId, uint8_t code, uint8_t feed,
                                      uint64_t snapshotValue, const std::vector<BookLevel>& levels,
                                      int64_t announcedCount) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendU8(out, code);
  AppendU8(out, feed);
  AppendLE16(out, 0);
  AppendLE64(out, snapshotValue);
  AppendLE32(out, static_cast<uint32_t>(announcedCount < 0 ? static_cast<int64_t>(levels.size())
                                                           : announcedCount));
  out.resize(out.size() + 16, 0);
  for (const BookLevel& l : levels) {
    AppendLE64(out, l.time);
    AppendLE32(out, l.entryValue);
    AppendU8(out, l.side);
    AppendLE16(out, l.position);
    AppendLE32(out, l.size);
    AppendLE32(out, l.auxiliary);
    AppendPriceField(out, l.price);
    out.insert(out.end(), l.participant.begin(), l.participant.end());
    out.resize(out.size() + 8, 0);
  }
  return out;
}

// A header of 30 bytes, then 29 per record (price 5, two numbers of 8, 8 zeros), so two records
// make 88. announcedCount works as in SnapshotAnswerBody.
Bytes BookService::StatisticsAnswerBody(uint64_t requestId, uint8_t code, uint8_t feed,
                                        const std::vector<PriceStatistic>& statistics,
                                        int64_t announcedCount) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendU8(out, code);
  AppendU8(out, feed);
  AppendLE32(out, static_cast<uint32_t>(announcedCount < 0 ? static_cast<int64_t>(statistics.size())
                                                           : announcedCount));
  out.resize(out.size() + 16, 0);
  for (const PriceStatistic& s : statistics) {
    AppendPriceField(out, s.price);
    AppendLE64(out, s.first);
    AppendLE64(out, s.second);
    out.resize(out.size() + 8, 0);
  }
  return out;
}

// Joins the bodies into one run of clear frames of a single type, for SendBurst. Update bodies
// must be listed in the order UpdateBody made them, or their differences add up wrongly.
Bytes BookService::FrameAll(uint16_t type, const std::vector<Bytes>& bodies) {
  Bytes out;
  for (const Bytes& body : bodies) {
    const Bytes frame = wire::Frame(type, body, 0);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

}  // namespace qvsim
