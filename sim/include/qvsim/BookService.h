// The simulated server's order books: keeps books per symbol and feed,
// answers book stream requests (message 31) with 32, book snapshots (33)
// with 34 and price statistics (35) with 36, records every request, and
// encodes and pushes book updates (37 add, 38 change, 39 delete, 40 delete
// range, 41 trade) in the service's compact form.
//
// Per connection it keeps what the client's book table holds: the index of
// each book, whether the client has it bound, and the running reference
// and time of each kind, so that every update goes out with the right
// differences. A book's first keyed message on a connection starts its
// running values at zero, as does the first after the client dropped it: a
// successful unsubscribe that brings its count to zero, or another book's
// key bound to its index. Moving a book to another index keeps them. A new
// connection starts with nothing, as the client does.
#ifndef QVSIM_BOOK_SERVICE_H
#define QVSIM_BOOK_SERVICE_H

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

constexpr uint16_t kBookStreamRequestType = 31;
constexpr uint16_t kBookStreamAnswerType = 32;
constexpr uint16_t kBookSnapshotRequestType = 33;
constexpr uint16_t kBookSnapshotAnswerType = 34;
constexpr uint16_t kBookStatisticsRequestType = 35;
constexpr uint16_t kBookStatisticsAnswerType = 36;
constexpr uint16_t kBookAddType = 37;
constexpr uint16_t kBookChangeType = 38;
constexpr uint16_t kBookDeleteType = 39;
constexpr uint16_t kBookDeleteRangeType = 40;
constexpr uint16_t kBookTradeType = 41;

// The four kinds with running values.
enum class BookKind { kAdd = 0, kChange = 1, kDelete = 2, kTrade = 3 };
uint16_t MessageTypeOf(BookKind kind);

// One request of messages 31, 33 or 35 as received.
struct BookRequest {
  int connection = 0;
  uint16_t type = 0;
  uint64_t requestId = 0;
  uint8_t requestType = 0;  // message 31 only
  WireSymbol symbol{};
  uint8_t feed = 0;
  size_t size = 0;             // body bytes
  bool tailZero = true;        // the bytes past the fields are zero
  Clock::time_point received;  // when the frame arrived
};

// Fields of an update; only those whose mask bit is set for its kind are
// written. Add and change: 0x01 price, 0x02 size, 0x04 auxiliary, 0x08
// side, 0x10 position, 0x20 participant; delete: 0x08, 0x10; trade: 0x01,
// 0x02, 0x04, 0x08.
struct BookFields {
  WirePrice price;
  uint32_t size = 0;
  uint32_t auxiliary = 0;
  uint8_t side = 0;
  uint32_t position = 0;
  std::array<uint8_t, 4> participant{};
};

// One entry of a kept book, as a snapshot answer carries it.
struct BookLevel {
  uint64_t time = 0;  // microseconds since 1970-01-01
  uint32_t entryValue = 0;
  uint8_t side = 0;
  uint16_t position = 0;
  uint32_t size = 0;
  uint32_t auxiliary = 0;
  WirePrice price;
  std::array<uint8_t, 4> participant{};
};

struct PriceStatistic {
  WirePrice price;
  uint64_t first = 0;
  uint64_t second = 0;
};

class BookService {
 public:
  // Installs the server's handlers of messages 31, 33 and 35.
  explicit BookService(Server& server);
  ~BookService();
  BookService(const BookService&) = delete;
  BookService& operator=(const BookService&) = delete;

  // --- answers ---
  void SetStreamResponseCode(uint8_t code);  // default 1 (success)
  // The feed source book stream answers name: -1 (default) the request's,
  // else this one.
  void SetAnswerFeed(int feed);
  void SetAnswering(bool answer);                // false: record the requests, answer none
  void SetSnapshotResponseCode(uint8_t code);    // default 1
  void SetStatisticsResponseCode(uint8_t code);  // default 1
  // The next request of the type is answered with this body instead, its
  // first 8 bytes (when it has them) replaced by the request id.
  void ScriptNextAnswer(uint16_t requestType, const Bytes& body);

  // --- kept books ---
  void SetBook(uint8_t feed, const WireSymbol& symbol, uint64_t snapshotValue,
               const std::vector<BookLevel>& levels);
  void SetPriceStatistics(uint8_t feed, const WireSymbol& symbol,
                          const std::vector<PriceStatistic>& statistics);

  std::vector<BookRequest> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // The subscription count of a book on the connection, as the answers sent
  // so far made it.
  uint32_t CountOf(int connection, uint8_t feed, const WireSymbol& symbol) const;

  // --- updates ---
  // The body of the next update of the book on the connection: keyed when
  // the client does not have the book under its index, else by the index
  // alone; reference and time go out as differences to the last ones sent
  // of this kind for the book.
  Bytes UpdateBody(int connection, BookKind kind, uint8_t feed, const WireSymbol& symbol,
                   uint8_t mask, const BookFields& fields, uint64_t reference,
                   uint64_t epochMicros);
  bool Push(int connection, BookKind kind, uint8_t feed, const WireSymbol& symbol, uint8_t mask,
            const BookFields& fields, uint64_t reference, uint64_t epochMicros);
  bool PushDeleteRange(int connection, uint8_t feed, const WireSymbol& symbol, uint64_t epochMicros,
                       uint8_t side, uint32_t start, uint32_t end);
  // Moves the book to another index: its next update carries its key again.
  void Rebind(int connection, uint8_t feed, const WireSymbol& symbol, uint32_t index);
  // The index of the book on the connection (0 when none).
  uint32_t IndexOf(int connection, uint8_t feed, const WireSymbol& symbol) const;
  // Forgets the connection's books (as a new connection does).
  void Reset(int connection);
  // Writes pre-encoded frames back to back, as fast as the socket takes
  // them, on the calling thread.
  bool SendBurst(int connection, const Bytes& frames);

  // --- raw encoders ---
  // keySymbol null: no key. The fields are written as they are given.
  static Bytes EncodeUpdate(uint32_t index, const uint8_t* keyFeed, const WireSymbol* keySymbol,
                            uint8_t mask, int64_t referenceDifference, int64_t timeDifference,
                            const Bytes& fields);
  static Bytes FieldBytes(BookKind kind, uint8_t mask, const BookFields& fields);
  static Bytes DeleteRangeBody(uint8_t feed, const WireSymbol& symbol, uint64_t epochMicros,
                               uint8_t side, uint32_t start, uint32_t end);
  static Bytes StreamAnswerBody(uint64_t requestId, uint8_t requestType, uint8_t code,
                                uint8_t feed);
  // announcedCount: the item count the head gives (the items' own count
  // when negative).
  static Bytes SnapshotAnswerBody(uint64_t requestId, uint8_t code, uint8_t feed,
                                  uint64_t snapshotValue, const std::vector<BookLevel>& levels,
                                  int64_t announcedCount = -1);
  static Bytes StatisticsAnswerBody(uint64_t requestId, uint8_t code, uint8_t feed,
                                    const std::vector<PriceStatistic>& statistics,
                                    int64_t announcedCount = -1);
  // Frames of one type, back to back, in clear.
  static Bytes FrameAll(uint16_t type, const std::vector<Bytes>& bodies);

 private:
  using Key = std::pair<uint8_t, WireSymbol>;
  struct BookState {
    uint32_t index = 0;        // the index updates go out under
    bool bound = false;        // the client has the book in its table
    uint32_t clientIndex = 0;  // under this index
    std::array<uint64_t, 4> reference{};
    std::array<uint64_t, 4> time{};
  };
  struct ConnectionState {
    std::map<Key, BookState> books;
    std::map<uint32_t, Key> boundAt;  // the client's table
    std::map<Key, uint32_t> counts;
    uint32_t nextIndex = 1;
  };
  struct KeptBook {
    uint64_t value = 0;
    std::vector<BookLevel> levels;
  };

  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);
  // mutex_ held.
  BookState& StateOf(ConnectionState& c, const Key& key);
  void Forget(ConnectionState& c, const Key& key);

  Server& server_;
  mutable std::mutex mutex_;
  uint8_t streamCode_ = 1;
  int answerFeed_ = -1;
  bool answering_ = true;
  uint8_t snapshotCode_ = 1;
  uint8_t statisticsCode_ = 1;
  std::map<uint16_t, Bytes> scripted_;
  std::map<Key, KeptBook> books_;
  std::map<Key, std::vector<PriceStatistic>> statistics_;
  std::vector<BookRequest> requests_;
  std::map<int, ConnectionState> connections_;
};

}  // namespace qvsim

#endif  // QVSIM_BOOK_SERVICE_H
