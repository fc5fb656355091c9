// Book streams: the requests and their answers, the book table with its
// counts, the decoding of the compact add, change, delete and trade updates
// into complete records, delete-range updates, delivery to the callback, the
// listeners and the stream queue, and the book table across a reconnection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "families/books/BookSubscriptions.h"
#include "net/ServerConnection.h"
#include "qvsim/BookService.h"
#include "requests/Requests.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

// A packed record's field by value: the checks bind references.
template <typename T>
T V(T v) {
  return v;
}

using qvsim::BookFields;
using qvsim::BookKind;
using qvsim::BookService;
using qvsim::Bytes;
using qvsim::WireSymbol;
using namespace std::chrono_literals;

// Compared with Helpers::QVTimeToEpochMicros results, so it counts microseconds since the epoch.
// It doesn't fit in 32 bits, so a running time or a time difference cut to 32 bits anywhere on the
// way would fail the checks.
constexpr uint64_t kT0 = 1'700'000'000'000'000ULL;

// Keeps a copy of a delivered record, so the checks can read it after the callback has returned.
// The member array has the size of the add update, and As copies sizeof T out of it, so T must not
// be larger than _QVBOOK_ADD_UPDATE.
struct Seen {
  uint32_t type = 0;
  uint8_t member[sizeof(_QVBOOK_ADD_UPDATE)] = {};
  bool tailZero = true;  // every byte past the member's was zero
  std::thread::id thread;
  template <typename T>
  T As() const {
    // Copying the bytes into a real T avoids reading the byte array through a pointer of another
    // type, which would break the alignment and aliasing rules.
    T t;
    std::memcpy(&t, member, sizeof t);
    return t;
  }
};

// Guards g_seen, g_hook and g_answers. The callbacks may run on the network or queue thread while
// the test's own thread reads, so the tests go through SeenRecords and Answers, which return
// copies taken under the lock.
std::mutex g_mutex;
std::vector<Seen> g_seen;
// Called on the delivering thread before the record is kept.
std::function<void(const _QVSTREAM_UPDATE*)> g_hook;

void OnUpdate(_QVSTREAM_UPDATE* record) {
  std::function<void(const _QVSTREAM_UPDATE*)> hook;
  {
    // The hook is copied under the lock but called after it is released.
    // DeleteRangeOvertakesQueuedUpdates has a hook that waits for another thread to store its
    // record; if the lock were still held, that thread could never get past the push_back below
    // and both would hang.
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_hook;
  }
  if (hook) hook(record);
  Seen s;
  s.type = record->updateType;
  // Copies the add update's size whatever the record type is; a shorter member is then followed by
  // the bytes after it, which As leaves out.
  std::memcpy(s.member, record->member, sizeof s.member);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
  // Starts at kBookRecordBytes and runs to the end of the whole stream record, so one stray byte
  // left behind the book part turns tailZero false for good.
  for (size_t i = kBookRecordBytes; i < sizeof *record; ++i) s.tailZero &= bytes[i] == 0;
  s.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(s);
}

std::vector<Seen> SeenRecords() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_seen;
}

struct Answer {
  uint64_t id;
  uint32_t code;
  uint32_t feed;
};
std::vector<Answer> g_answers;
void OnAnswer(uint64_t id, QVStreamResponseType code, QVFeedSourceType feed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers.push_back(Answer{id, code, feed});
}
std::vector<Answer> Answers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_answers;
}

using qvtest::Sym;

// The symbol starts zeroed, so bytes the conversion doesn't write have a fixed value. Wire copies
// the whole structure, and whole wire symbols are compared byte for byte in
// RequestBytesOfBothOverloads.
Sorvanta::LONG_SYMBOL Long(const std::string& text) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(Sym(text), l);
  return l;
}

WireSymbol Wire(const std::string& text) {
  const Sorvanta::LONG_SYMBOL l = Long(text);
  WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

// At most 30 code units are read from the symbol.
QVWSTRING Text(const _QVSYMBOL& s) {
  QVWSTRING t;
  Helpers::Uint16ToString(s.symbol, 30, t);
  return t;
}
// Widens char by char, which is right for the plain ASCII names used here but not for multi-byte
// text.
QVWSTRING W(const std::string& s) { return QVWSTRING(s.begin(), s.end()); }

// Reads two digits and skips one separator per step: "03 0A " gives the bytes 3 and 10. The bound
// i + 1 < size stops before a lone last character, so the blank at the end may be there or not. A
// pair that doesn't start with a hex digit makes std::stoul throw.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The values all differ from zero and from each other, so a field that was left out, or written in
// the place of another, shows up in the checks.
BookFields AllFields() {
  BookFields f;
  f.price = qvsim::EncodePrice(12.34, 2);
  f.size = 100;
  f.auxiliary = 7;
  f.side = 2;
  f.position = 3;
  f.participant = {'M', 'M', 'I', 'D'};
  return f;
}

class BookStreamTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    {
      // The records and the hook are globals that outlive a test, so they are emptied before this
      // test's session gets its callback.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_seen.clear();
      g_answers.clear();
      g_hook = nullptr;
    }
    session_ = MakeSession();
    QVSetStreamUpdateCallback(session_, &OnUpdate);
  }
  void TearDown() override {
    {
      // A hook may hold references to locals of the test body, which are gone by now. It is
      // dropped before the base class tears down, so that a late delivery doesn't call into them.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_hook = nullptr;
    }
    ApiTest::TearDown();
  }
  Session* S() { return SessionOf(session_); }
  ServerConnection* Conn() { return S()->GetServerConnection(); }
  BookSubscriptions* Books() { return S()->GetBookSubscriptions(); }
  // Hands a body straight to the connection's handler on the calling thread, with no socket, so
  // the result can be checked as soon as it returns. Types other than 32 and 37 to 40 go to the
  // trade handler; the tests use 41 for it. An empty body is passed as a null pointer with length
  // 0.
  void Handle(uint16_t type, const Bytes& body) {
    const uint8_t* p = body.empty() ? nullptr : body.data();
    const uint32_t n = static_cast<uint32_t>(body.size());
    switch (type) {
      case 32:
        Conn()->HandleBookStreamResponse(p, n);
        break;
      case 37:
        Conn()->HandleBookAddUpdate(p, n);
        break;
      case 38:
        Conn()->HandleBookChangeUpdate(p, n);
        break;
      case 39:
        Conn()->HandleBookDeleteUpdate(p, n);
        break;
      case 40:
        Conn()->HandleBookDeleteRangeUpdate(p, n);
        break;
      default:
        Conn()->HandleBookTradeUpdate(p, n);
        break;
    }
  }
  // An update body with or without the key, from the simulated server's
  // own encoder.
  static Bytes Update(BookKind kind, uint32_t index, const WireSymbol* key, uint8_t feed,
                      uint8_t mask, int64_t dRef, int64_t dTime, const BookFields& f = {}) {
    // Here dRef and dTime are differences from the running values of the kind, unlike
    // BookService::Push, which is given the full reference and time. The feed matters together
    // with a key: a keyless update passes 0 and its record still has the feed the book was bound
    // with.
    return BookService::EncodeUpdate(index, &feed, key, mask, dRef, dTime,
                                     BookService::FieldBytes(kind, mask, f));
  }
  bool Pending(uint64_t id) {
    Request r;
    // A request counts as pending as long as the session's request table finds its id.
    return S()->GetRequests()->Get(id, r);
  }

  // Over the socket.
  void StartSession(bool queue = false) {
    ASSERT_TRUE(Start(session_, server_.Port(), queue));
    // The first status must have arrived before the server's connection id is looked up; conn_ is
    // what the Push calls address.
    ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
    conn_ = qvtest::Connection(server_);
  }
  // Sends a book stream request and waits until its answer is handled.
  uint64_t Request31(const std::string& name, uint32_t feed, uint32_t type,
                     QVBookStreamResponseCallback cb = &OnAnswer) {
    // WaitForRequests takes a running total, so the count is read before sending. Read afterwards,
    // it could already include this request, and the wait would be for one more that never comes.
    const size_t before = svc_.Requests().size();
    const uint64_t id =
        QVCreateBookStreamRequest(session_, Sym(name), static_cast<QVFeedSourceType>(feed),
                                  static_cast<QVStreamRequestType>(type), cb);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    EXPECT_TRUE(svc_.WaitForRequests(before + 1, 5s));
    // The request leaving the table is the sign that its answer was handled. This needs a server
    // that answers; a test with a silent server has to send its request by hand.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return !Pending(id); }, 5s));
    return id;
  }
  bool WaitForSeen(size_t n) {
    return qvtest::WaitUntil([&] { return SeenRecords().size() >= n; }, 5s);
  }

  uint64_t session_ = 0;
  qvsim::Server server_;
  // Built from server_, so it must stay declared after it: members are constructed in this order
  // and destroyed in the reverse one.
  BookService svc_{server_};
  int conn_ = 0;
};

// --- decoding ---

TEST_F(BookStreamTest, WorkedExampleOfTwoAddsRestoresCompleteRecords) {
  const WireSymbol key = Wire("MSFT");
  // The low bit of the first number says that a feed and a key follow, and the rest is the index:
  // 03 is index 1 with a key, 02 in the second update is index 1 without one.
  Bytes first = Hex("03 00 ");
  first.insert(first.end(), key.begin(), key.end());
  // After the key come the mask 03 for price and size, 0A for a reference of 5, 00 for the time
  // and then the fields. D2 09 is 0x52 + 9 * 128 = 1234, which with precision 2 is 12.34, and 64
  // is a size of 100.
  const Bytes tail = Hex("03 0A 00 02 D2 09 64 ");
  first.insert(first.end(), tail.begin(), tail.end());
  Handle(37, first);
  // The mask 02 selects the size alone: 96 01 is 0x16 + 1 * 128 = 150. The price isn't sent and
  // must come from the first update. The 06 moves the running time from 0 to 3 microseconds.
  Handle(37, Hex("02 02 05 06 96 01 "));

  const auto seen = SeenRecords();
  ASSERT_EQ(seen.size(), 2u);
  const BookEntry* entry = Books()->Find(1);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->feedSource, 0);

  const auto a = seen[0].As<_QVBOOK_ADD_UPDATE>();
  EXPECT_EQ(seen[0].type, QVStreamUpdateTypeBookAdd);
  EXPECT_EQ(V(a.reference), 5u);
  EXPECT_EQ(V(a.feedSource), 0u);
  EXPECT_EQ(Text(a.symbol), W("MSFT"));
  // A running time of 0 is the all-zero record of "no time".
  const _QVTIME none{};
  EXPECT_EQ(std::memcmp(&a.time, &none, sizeof none), 0);
  EXPECT_DOUBLE_EQ(V(a.price.value), 12.34);
  EXPECT_EQ(V(a.price.precision), 2);
  EXPECT_EQ(V(a.size), 100u);
  EXPECT_EQ(V(a.side), 0u);
  EXPECT_EQ(V(a.position), 0u);
  EXPECT_EQ(V(a.auxiliary), 0u);
  EXPECT_EQ(V(a.reserved), 0u);

  const auto b = seen[1].As<_QVBOOK_ADD_UPDATE>();
  EXPECT_EQ(V(b.reference), 3u);
  EXPECT_EQ(V(b.time.year), 1970);
  EXPECT_EQ(V(b.time.month), 1);
  EXPECT_EQ(V(b.time.microsecond), 3u);
  EXPECT_DOUBLE_EQ(V(b.price.value), 12.34);
  EXPECT_EQ(V(b.price.precision), 2);
  EXPECT_EQ(V(b.size), 150u);
  EXPECT_TRUE(seen[0].tailZero && seen[1].tailZero);
}

TEST_F(BookStreamTest, EachKindKeepsItsOwnRunningValuesAndLastFields) {
  const WireSymbol key = Wire("IBM");
  const BookFields f = AllFields();
  // With a new book the running values start at 0, so the first differences are the full values:
  // reference 1000 and time kT0. The mask 0x3F sends all six fields.
  Handle(37, Update(BookKind::kAdd, 4, &key, 2, 0x3F, 1000, static_cast<int64_t>(kT0), f));
  // Mask 0 and negative differences: the same fields, lower reference and time.
  Handle(37, Update(BookKind::kAdd, 4, nullptr, 0, 0x00, -10, -5));
  BookFields g;
  g.size = 9;
  g.side = 1;
  g.position = 8;
  g.price = qvsim::EncodePrice(-1.5, 1);
  g.auxiliary = 4;
  // The change kind has its own reference and time, both still 0, so the differences 7 and 11 come
  // out as they are and are not added to the add's 990 and kT0 - 5. The mask selects the size
  // alone, although g has a price.
  Handle(38, Update(BookKind::kChange, 4, nullptr, 0, 0x02, 7, 11, g));
  // Bits a delete has no field for select nothing.
  Handle(39, Update(BookKind::kDelete, 4, nullptr, 0, 0x18, 20, 30, g));
  // The trade sends price, size, auxiliary and side. It also moves its own reference to 40, which
  // the delete after it must not notice.
  Handle(41, Update(BookKind::kTrade, 4, nullptr, 0, 0x0F, 40, 50, g));
  // Continues from the first delete, 20 - 1 = 19 and 30 - 1 = 29, and repeats its position 8
  // because the mask is 0.
  Handle(39, Update(BookKind::kDelete, 4, nullptr, 0, 0x00, -1, -1));

  const auto seen = SeenRecords();
  ASSERT_EQ(seen.size(), 6u);
  const auto a2 = seen[1].As<_QVBOOK_ADD_UPDATE>();
  EXPECT_EQ(V(a2.reference), 990u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(a2.time), kT0 - 5);
  EXPECT_EQ(V(a2.feedSource), 2u);
  EXPECT_DOUBLE_EQ(V(a2.price.value), 12.34);
  EXPECT_EQ(V(a2.size), 100u);
  EXPECT_EQ(V(a2.auxiliary), 7u);
  EXPECT_EQ(V(a2.side), 2u);
  EXPECT_EQ(V(a2.position), 3u);
  EXPECT_EQ(std::memcmp(a2.participant, "MMID", 4), 0);

  const auto c = seen[2].As<_QVBOOK_CHANGE_UPDATE>();
  EXPECT_EQ(seen[2].type, QVStreamUpdateTypeBookChange);
  EXPECT_EQ(V(c.reference), 7u);  // not the add's
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(c.time), 11u);
  EXPECT_EQ(V(c.size), 9u);
  EXPECT_EQ(V(c.price.value), 0.0);  // the change kind has had no price yet
  EXPECT_EQ(V(c.feedSource), 2u);
  EXPECT_EQ(Text(c.symbol), W("IBM"));

  const auto d = seen[3].As<_QVBOOK_DELETE_UPDATE>();
  EXPECT_EQ(V(d.reference), 20u);
  EXPECT_EQ(V(d.side), 1u);
  EXPECT_EQ(V(d.position), 8u);
  EXPECT_EQ(V(d.reserved), 0u);

  const auto t = seen[4].As<_QVBOOK_TRADE_UPDATE>();
  EXPECT_EQ(seen[4].type, QVStreamUpdateTypeBookTrade);
  EXPECT_EQ(V(t.reference), 40u);
  EXPECT_DOUBLE_EQ(V(t.price.value), -1.5);
  EXPECT_EQ(V(t.price.precision), 1);
  EXPECT_EQ(V(t.size), 9u);
  EXPECT_EQ(V(t.auxiliary), 4u);
  EXPECT_EQ(V(t.side), 1u);
  EXPECT_EQ(V(t.reserved), 0u);

  const auto d2 = seen[5].As<_QVBOOK_DELETE_UPDATE>();
  EXPECT_EQ(V(d2.reference), 19u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(d2.time), 29u);
  EXPECT_EQ(V(d2.position), 8u);
  for (const Seen& s : seen) EXPECT_TRUE(s.tailZero);
}

// A cut-off or malformed update changes nothing and is not delivered: no
// key bound, no running value moved.
TEST_F(BookStreamTest, CutOffUpdatesChangeNothing) {
  const WireSymbol key = Wire("AAPL");
  // Index 300 doesn't fit in one 7-bit group, so the index itself takes two bytes and the cuts
  // below also fall inside a number.
  const Bytes keyed = Update(BookKind::kAdd, 300, &key, 0, 0x3F, 1000, 2000, AllFields());
  // Tries every proper prefix, starting with the empty body. Some of them hold the whole key and
  // lack just field bytes, and even those must not bind it.
  for (size_t n = 0; n < keyed.size(); ++n) {
    Handle(37, Bytes(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  EXPECT_TRUE(SeenRecords().empty());
  EXPECT_EQ(Books()->EntryCount(), 0u);
  Handle(37, keyed);
  ASSERT_EQ(SeenRecords().size(), 1u);

  const Bytes next = Update(BookKind::kAdd, 300, nullptr, 0, 0x3F, 5, 6, AllFields());
  for (size_t n = 0; n < next.size(); ++n) {
    Handle(37, Bytes(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  // A number whose last byte announces another one.
  Bytes dangling = Update(BookKind::kAdd, 300, nullptr, 0, 0x02, 5, 6);
  dangling.back() |= 0x80;
  Handle(37, dangling);
  EXPECT_EQ(V(SeenRecords().size()), 1u);
  Handle(37, next);
  const auto seen = SeenRecords();
  ASSERT_EQ(seen.size(), 2u);
  // 1000 + 5 and 2000 + 6. If one of the cut-off copies had moved the running values before
  // failing, the differences would have been added more than once.
  EXPECT_EQ(V(seen[1].As<_QVBOOK_ADD_UPDATE>().reference), 1005u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(seen[1].As<_QVBOOK_ADD_UPDATE>().time), 2006u);
}

TEST_F(BookStreamTest, DecodersFillTheMemberOrChangeNothing) {
  const WireSymbol key = Wire("DELL");
  const Bytes keyed = Update(BookKind::kTrade, 2, &key, 1, 0x0F, 30, 40, AllFields());
  _QVBOOK_TRADE_UPDATE trade{};
  // The decoder works on the session's book table itself: this call binds the key to index 2
  // without going through the connection's handler.
  ASSERT_TRUE(DecodeBookTradeUpdate(S(), keyed.data(), static_cast<uint32_t>(keyed.size()), trade));
  EXPECT_EQ(V(trade.reference), 30u);
  EXPECT_EQ(V(trade.size), 100u);
  EXPECT_EQ(V(trade.feedSource), 1u);
  _QVBOOK_DELETE_UPDATE del{};
  // A marker value: index 5 was never bound, so the decoder has to fail and leave the caller's
  // structure as it was.
  del.position = 77;
  const Bytes unknown = Update(BookKind::kDelete, 5, nullptr, 0, 0x10, 1, 1, AllFields());
  EXPECT_FALSE(
      DecodeBookDeleteUpdate(S(), unknown.data(), static_cast<uint32_t>(unknown.size()), del));
  EXPECT_EQ(V(del.position), 77u);
  _QVPRICE price{};
  const Bytes field = Hex("16 D2 09 ");
  // The result is the number of bytes used, which tells the caller where the next field starts; 0
  // means the price couldn't be read.
  EXPECT_EQ(DecodeBookPrice(field.data(), 3, price), 3u);
  EXPECT_DOUBLE_EQ(price.value, -12.34);
  EXPECT_EQ(V(price.precision), 2);
  EXPECT_EQ(DecodeBookPrice(field.data(), 2, price), 0u);  // the mantissa goes on
  EXPECT_TRUE(SeenRecords().empty());                      // decoding alone delivers nothing
}

TEST_F(BookStreamTest, AnIndexNeverBoundProducesNothing) {
  // Just a keyed update makes an entry. Without one there is no symbol or feed to complete a
  // record with, so all four kinds are dropped and no empty entry is left behind.
  Handle(37, Update(BookKind::kAdd, 9, nullptr, 0, 0x02, 1, 1, AllFields()));
  Handle(38, Update(BookKind::kChange, 9, nullptr, 0, 0x02, 1, 1, AllFields()));
  Handle(39, Update(BookKind::kDelete, 9, nullptr, 0, 0x10, 1, 1, AllFields()));
  Handle(41, Update(BookKind::kTrade, 9, nullptr, 0, 0x02, 1, 1, AllFields()));
  EXPECT_TRUE(SeenRecords().empty());
  EXPECT_EQ(Books()->EntryCount(), 0u);
}

TEST_F(BookStreamTest, AKeyUnderANewIndexMovesTheBookWithItsRunningValues) {
  const WireSymbol key = Wire("ORCL");
  Handle(37, Update(BookKind::kAdd, 1, &key, 0, 0x02, 100, 100, AllFields()));
  // The key is already known under index 1, so the book moves to 7 along with its cache, and the
  // reference goes on to 100 + 1 = 101 instead of starting again at 1.
  Handle(37, Update(BookKind::kAdd, 7, &key, 0, 0x00, 1, 1));
  EXPECT_EQ(Books()->Find(1), nullptr);
  ASSERT_NE(Books()->Find(7), nullptr);
  EXPECT_EQ(Books()->EntryCount(), 1u);
  Handle(37, Update(BookKind::kAdd, 1, nullptr, 0, 0x00, 1, 1));  // old index: gone
  Handle(37, Update(BookKind::kAdd, 7, nullptr, 0, 0x00, 1, 1));
  const auto seen = SeenRecords();
  // Four updates were handled after all, but the keyless one for index 1 found no book, so three
  // records remain.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(V(seen[1].As<_QVBOOK_ADD_UPDATE>().reference), 101u);
  EXPECT_EQ(V(seen[2].As<_QVBOOK_ADD_UPDATE>().reference), 102u);
  EXPECT_EQ(V(seen[2].As<_QVBOOK_ADD_UPDATE>().size), 100u);
}

TEST_F(BookStreamTest, AnotherBooksKeyOnAnIndexReplacesTheBookThere) {
  const WireSymbol a = Wire("AAA");
  const WireSymbol b = Wire("BBB");
  Handle(37, Update(BookKind::kAdd, 1, &a, 0, 0x02, 100, 100, AllFields()));
  // Index 1 already holds AAA. BBB must not inherit its values: the reference is 0 + 5 and not 100
  // + 5, and the size is 0 because the mask sends none.
  Handle(37, Update(BookKind::kAdd, 1, &b, 0, 0x00, 5, 5));
  Handle(37, Update(BookKind::kAdd, 1, nullptr, 0, 0x00, 1, 1));
  const auto seen = SeenRecords();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Text(seen[1].As<_QVBOOK_ADD_UPDATE>().symbol), W("BBB"));
  EXPECT_EQ(V(seen[1].As<_QVBOOK_ADD_UPDATE>().reference), 5u);  // a fresh cache
  EXPECT_EQ(V(seen[1].As<_QVBOOK_ADD_UPDATE>().size), 0u);
  EXPECT_EQ(Text(seen[2].As<_QVBOOK_ADD_UPDATE>().symbol), W("BBB"));
  EXPECT_EQ(V(seen[2].As<_QVBOOK_ADD_UPDATE>().reference), 6u);
  EXPECT_EQ(Books()->EntryCount(), 1u);
  // The same symbol on another feed is another book.
  Handle(37, Update(BookKind::kAdd, 2, &b, 5, 0x00, 1, 1));
  EXPECT_EQ(Books()->EntryCount(), 2u);
  // Feed 5 has no history for BBB, so the reference is 0 + 1; sharing the book on feed 0 would
  // have given 7.
  EXPECT_EQ(V(SeenRecords().back().As<_QVBOOK_ADD_UPDATE>().reference), 1u);
}

TEST_F(BookStreamTest, DeleteRangeIsFilledFromItsFixedLayout) {
  // The time here is complete and not a difference. The end position has its top bit set, so a
  // signed or narrower copy on the way would change it.
  Handle(40, BookService::DeleteRangeBody(4, Wire("QQQ"), kT0 + 9, 2, 10, 0xA0B0C0D0));
  Handle(40, Bytes(64, 1));  // short: dropped
  const auto seen = SeenRecords();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, QVStreamUpdateTypeBookDeleteRange);
  const auto r = seen[0].As<_QVBOOK_DELETE_RANGE_UPDATE>();
  EXPECT_EQ(V(r.reference), 0u);
  EXPECT_EQ(V(r.reserved), 0u);
  EXPECT_EQ(V(r.feedSource), 4u);
  EXPECT_EQ(Text(r.symbol), W("QQQ"));
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(r.time), kT0 + 9);
  EXPECT_EQ(V(r.side), 2u);
  EXPECT_EQ(V(r.startPosition), 10u);
  EXPECT_EQ(V(r.endPosition), 0xA0B0C0D0u);
  EXPECT_TRUE(seen[0].tailZero);
  EXPECT_EQ(Books()->EntryCount(), 0u);  // no table, no cache
}

// --- the answer and the counts, without a socket ---

TEST_F(BookStreamTest, AnswerCountsUnderItsOwnFeedAndOnlyForSubscribeAndUnsubscribe) {
  struct Case {
    uint32_t requestType;
    uint8_t code;
    uint8_t answerFeed;
    bool withCallback;
    uint32_t countOnFeed0;
    uint32_t countOnAnswerFeed;
  };
  // An answer for feed 3 to a request made on feed 0 counts under 3 and leaves 0 alone. Codes 2
  // and 3 count nothing, nor do the types other than 1 and 2. An unsubscribe (type 2) of a book
  // nobody holds leaves the count at 0 and doesn't wrap below it.
  const Case cases[] = {
      {1, 1, 0, true, 1, 1},  {1, 1, 3, true, 0, 1}, {1, 1, 3, false, 0, 1}, {1, 2, 0, true, 0, 0},
      {1, 3, 0, false, 0, 0}, {3, 1, 0, true, 0, 0}, {4, 1, 0, true, 0, 0},  {5, 1, 0, false, 0, 0},
      {6, 1, 0, true, 0, 0},  {2, 1, 0, true, 0, 0}, {9, 1, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.requestType << " code " << int(c.code)
                                    << " feed " << int(c.answerFeed));
    // The cases use the same symbol, so counts left by one would be added to the next.
    Books()->Reset();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_answers.clear();
    }
    // Creating the request is enough to enter it in the table; the answer is then matched by id
    // without anything being sent.
    const uint64_t id = QVCreateBookStreamRequest(session_, Sym("AMD"),
                                                  static_cast<QVStreamRequestType>(c.requestType),
                                                  c.withCallback ? &OnAnswer : nullptr);
    Handle(32, BookService::StreamAnswerBody(id, 0, c.code, c.answerFeed));
    EXPECT_FALSE(Pending(id));
    EXPECT_EQ(Books()->GetCount(0, Long("AMD")), c.countOnFeed0);
    EXPECT_EQ(Books()->GetCount(c.answerFeed, Long("AMD")), c.countOnAnswerFeed);
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), c.withCallback ? 1u : 0u);
    if (c.withCallback) {
      EXPECT_EQ(V(answers[0].id), id);
      EXPECT_EQ(V(answers[0].code), c.code);
      EXPECT_EQ(V(answers[0].feed), c.answerFeed);
    }
  }
}

TEST_F(BookStreamTest, ShortOrForeignAnswersLeaveTheRequestsAlone) {
  const uint64_t id =
      QVCreateBookStreamRequest(session_, Sym("AMD"), QVStreamRequestSubscribe, &OnAnswer);
  Bytes body = BookService::StreamAnswerBody(id, 1, 1, 0);
  // One byte short is enough for the answer to be ignored, and the request stays pending so that a
  // complete answer can still settle it.
  body.pop_back();
  Handle(32, body);
  EXPECT_TRUE(Pending(id));
  // A well-formed answer naming a snapshot request.
  const uint64_t other = QVCreateBookSnapshotRequest(session_, Sym("AMD"), nullptr);
  Handle(32, BookService::StreamAnswerBody(other, 1, 1, 0));
  EXPECT_TRUE(Pending(other));
  EXPECT_TRUE(Answers().empty());
  EXPECT_EQ(Books()->CountedBooks(), 0u);
  // An answer whose request is gone changes nothing.
  Handle(32, BookService::StreamAnswerBody(id + 100, 1, 1, 0));
  EXPECT_EQ(Books()->CountedBooks(), 0u);
}

// Books whose symbol has no text form are each counted, and freed, on
// their own.
TEST_F(BookStreamTest, CountsOfSymbolsWithoutATextFormAreKeptApart) {
  Sorvanta::LONG_SYMBOL x{};
  Sorvanta::LONG_SYMBOL y{};
  // Two symbols that differ in their raw text alone. A table keyed by the converted text would put
  // both under the same key and count one book instead of two.
  x.symbolType = y.symbolType = 0xEE;
  x.text[0] = 'X';
  y.text[0] = 'Y';
  Books()->Subscribe(0, x);
  Books()->Subscribe(0, y);
  EXPECT_EQ(Books()->CountedBooks(), 2u);
  Books()->Bind(0, x, 1);
  Books()->Bind(0, y, 2);
  // Takes the count of x from 1 to 0, which also frees the entry bound at index 1; the entry of y
  // at index 2 must survive.
  Books()->Unsubscribe(0, x);
  EXPECT_EQ(Books()->Find(1), nullptr);
  EXPECT_NE(Books()->Find(2), nullptr);
  Books()->Unsubscribe(0, y);
  EXPECT_EQ(Books()->EntryCount(), 0u);
  EXPECT_EQ(Books()->CountedBooks(), 0u);
}

// --- listeners ---

class BookListener : public QuorvelStreamListener {
 public:
  BookListener(bool all) : QuorvelStreamListener(0, all) {}
  std::vector<std::pair<uint32_t, uint32_t>> got;  // update type, feed

 protected:
  void OnQVStreamBookAddUpdate(_QVBOOK_ADD_UPDATE* const u) override {
    got.emplace_back(5, u->feedSource);
  }
  void OnQVStreamBookChangeUpdate(_QVBOOK_CHANGE_UPDATE* const u) override {
    got.emplace_back(6, u->feedSource);
  }
  void OnQVStreamBookDeleteUpdate(_QVBOOK_DELETE_UPDATE* const u) override {
    got.emplace_back(7, u->feedSource);
  }
  void OnQVStreamBookDeleteRangeUpdate(_QVBOOK_DELETE_RANGE_UPDATE* const u) override {
    got.emplace_back(8, u->feedSource);
  }
  void OnQVStreamBookTradeUpdate(_QVBOOK_TRADE_UPDATE* const u) override {
    got.emplace_back(9, u->feedSource);
  }
};

TEST_F(BookStreamTest, AListenerGetsOnlyTheBooksItHoldsOnTheirFeed) {
  BookListener feed3(false);
  BookListener all(true);
  StreamListenerAccess::AddBookSymbol(feed3, 3, Sym("NVDA"));
  const WireSymbol nvda = Wire("NVDA");
  const WireSymbol other = Wire("INTC");
  Handle(37, Update(BookKind::kAdd, 1, &nvda, 3, 0x02, 1, 1, AllFields()));
  Handle(37, Update(BookKind::kAdd, 2, &nvda, 0, 0x02, 1, 1, AllFields()));
  Handle(37, Update(BookKind::kAdd, 3, &other, 3, 0x02, 1, 1, AllFields()));
  // The keyless updates name neither symbol nor feed. The listener is found through the book bound
  // to index 1, NVDA on feed 3.
  Handle(38, Update(BookKind::kChange, 1, nullptr, 0, 0x02, 1, 1, AllFields()));
  Handle(39, Update(BookKind::kDelete, 1, nullptr, 0, 0x10, 1, 1, AllFields()));
  Handle(41, Update(BookKind::kTrade, 1, nullptr, 0, 0x02, 1, 1, AllFields()));
  Handle(40, BookService::DeleteRangeBody(3, nvda, 1, 1, 1, 2));
  Handle(40, BookService::DeleteRangeBody(0, nvda, 1, 1, 1, 2));
  // Five of the eight updates match both symbol and feed. They are listed in the order of the
  // calls, so the trade (9) comes before the delete-range (8).
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {5, 3}, {6, 3}, {7, 3}, {9, 3}, {8, 3}};
  EXPECT_EQ(V(feed3.got), expected);
  EXPECT_EQ(V(all.got.size()), 8u);
  StreamListenerAccess::RemoveBookSymbol(feed3, 3, Sym("NVDA"));
  Handle(38, Update(BookKind::kChange, 1, nullptr, 0, 0x02, 1, 1, AllFields()));
  EXPECT_EQ(V(feed3.got.size()), expected.size());
}

// --- over the socket, against the simulated server ---

TEST_F(BookStreamTest, RequestBytesOfBothOverloads) {
  StartSession();
  Request31("AMD", 0, 1);
  // The overload without a feed; its request goes out with feed 0. It is sent by hand because
  // Request31 uses the other overload.
  const uint64_t id =
      QVCreateBookStreamRequest(session_, Sym("AMD"), QVStreamRequestUnsubscribe, nullptr);
  ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
  ASSERT_TRUE(svc_.WaitForRequests(2, 5s));
  // Both values are wider than the byte each has in the request: 0x103 is sent as 3 and 0x105 as
  // 5.
  Request31("AMD", 0x103, 0x105);
  const auto requests = svc_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(V(r.type), qvsim::kBookStreamRequestType);
    EXPECT_EQ(V(r.size), 109u);
    EXPECT_TRUE(r.tailZero);
    EXPECT_EQ(V(r.symbol), Wire("AMD"));
  }
  EXPECT_EQ(V(requests[0].requestType), 1);
  EXPECT_EQ(V(requests[0].feed), 0);
  EXPECT_EQ(V(requests[1].requestType), 2);
  EXPECT_EQ(V(requests[1].feed), 0);
  EXPECT_EQ(V(requests[2].requestType), 5);
  EXPECT_EQ(V(requests[2].feed), 3);
  QVShutdownAPI();
  EXPECT_EQ(QVCreateBookStreamRequest(session_, Sym("AMD"), QVStreamRequestSubscribe, nullptr), 0u);
  // The API is started again so that whatever runs after this, the fixture's teardown first, finds
  // it initialised.
  ASSERT_TRUE(QVInitAPI());
}

TEST_F(BookStreamTest, SubscribeTwiceUnsubscribeTwiceFreesTheBookAndStartsAfresh) {
  StartSession();
  const WireSymbol amd = Wire("AMD");
  Request31("AMD", 1, 1);
  Request31("AMD", 1, 1);
  EXPECT_EQ(Books()->GetCount(1, Long("AMD")), 2u);
  // Push takes the full reference and time, and the simulated server works out the differences:
  // 500 for this one, then 10 for the next.
  ASSERT_TRUE(svc_.Push(conn_, BookKind::kAdd, 1, amd, 0x02, AllFields(), 500, kT0));
  ASSERT_TRUE(svc_.Push(conn_, BookKind::kAdd, 1, amd, 0x00, AllFields(), 510, kT0 + 1));
  ASSERT_TRUE(WaitForSeen(2));
  Request31("AMD", 1, 2);
  EXPECT_EQ(Books()->GetCount(1, Long("AMD")), 1u);
  // One subscription is left, so the entry and its running values must still be there.
  EXPECT_EQ(Books()->EntryCount(), 1u);
  Request31("AMD", 1, 2);
  EXPECT_EQ(Books()->CountedBooks(), 0u);
  EXPECT_EQ(Books()->EntryCount(), 0u);
  // The server keys the book again and sends the full values.
  ASSERT_TRUE(svc_.Push(conn_, BookKind::kAdd, 1, amd, 0x00, AllFields(), 520, kT0 + 2));
  ASSERT_TRUE(WaitForSeen(3));
  const auto seen = SeenRecords();
  EXPECT_EQ(V(seen[1].As<_QVBOOK_ADD_UPDATE>().reference), 510u);
  EXPECT_EQ(V(seen[1].As<_QVBOOK_ADD_UPDATE>().size), 100u);
  EXPECT_EQ(V(seen[2].As<_QVBOOK_ADD_UPDATE>().reference), 520u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(seen[2].As<_QVBOOK_ADD_UPDATE>().time), kT0 + 2);
  EXPECT_EQ(V(seen[2].As<_QVBOOK_ADD_UPDATE>().size), 0u);  // a fresh cache
}

TEST_F(BookStreamTest, ServerRebindingKeepsRecordsWhole) {
  StartSession();
  const WireSymbol a = Wire("AAA");
  const WireSymbol b = Wire("BBB");
  const BookFields f = AllFields();
  uint64_t ref = 1000;
  uint64_t t = kT0;
  auto push = [&](const WireSymbol& s, BookKind kind) {
    // The steps 3 and 17 differ, so a lost, doubled or swapped difference shows in the reference
    // or the time of the record concerned.
    ref += 3;
    t += 17;
    ASSERT_TRUE(svc_.Push(conn_, kind, 0, s, 0x00, f, ref, t));
  };
  push(a, BookKind::kAdd);
  push(b, BookKind::kTrade);
  // Moves a to index 50 on the server, so the next update has to carry its key again and the
  // client has to move the book with it.
  svc_.Rebind(conn_, 0, a, 50);
  push(a, BookKind::kAdd);
  push(a, BookKind::kChange);
  // a takes b's index: b starts afresh under an index of its own.
  svc_.Rebind(conn_, 0, a, svc_.IndexOf(conn_, 0, b));
  push(a, BookKind::kAdd);
  push(b, BookKind::kTrade);
  push(b, BookKind::kTrade);
  ASSERT_TRUE(WaitForSeen(7));
  const auto seen = SeenRecords();
  uint64_t expectRef = 1000;
  uint64_t expectTime = kT0;
  const char* names[] = {"AAA", "BBB", "AAA", "AAA", "AAA", "BBB", "BBB"};
  for (size_t i = 0; i < seen.size(); ++i) {
    expectRef += 3;
    expectTime += 17;
    const auto r = seen[i].As<_QVBOOK_ADD_UPDATE>();  // reference, symbol and time share places
    EXPECT_EQ(V(r.reference), expectRef) << i;
    EXPECT_EQ(Helpers::QVTimeToEpochMicros(r.time), expectTime) << i;
    EXPECT_EQ(Text(r.symbol), W(names[i])) << i;
  }
  // After all the moves there is one entry for each book; an entry left at an old index would make
  // it more.
  EXPECT_EQ(Books()->EntryCount(), 2u);
}

TEST_F(BookStreamTest, DeleteRangeOvertakesQueuedUpdates) {
  StartSession(true);
  ASSERT_TRUE(S()->UsesStreamQueue());
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  const std::thread::id testThread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = [&](const _QVSTREAM_UPDATE* r) {
      // The queue's thread waits at the first add until the delete-range
      // has been delivered on the network thread.
      if (r->updateType == QVStreamUpdateTypeBookAdd && !blocked.exchange(true)) {
        while (!release.load()) std::this_thread::yield();
      }
    };
  }
  const WireSymbol s = Wire("SPY");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(svc_.Push(conn_, BookKind::kAdd, 0, s, 0x3F, AllFields(), 10 + i, kT0 + i));
  }
  // Waits until the queue's thread is held at the first add. Sending the delete-range earlier
  // could let adds be delivered before it, and the order would then be a matter of luck.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return blocked.load(); }, 5s));
  ASSERT_TRUE(svc_.PushDeleteRange(conn_, 0, s, kT0, 1, 0, 9));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !SeenRecords().empty(); }, 5s));
  release = true;
  ASSERT_TRUE(WaitForSeen(6));
  const auto seen = SeenRecords();
  EXPECT_EQ(seen[0].type, QVStreamUpdateTypeBookDeleteRange);
  EXPECT_NE(seen[0].thread, testThread);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].type, QVStreamUpdateTypeBookAdd);
    // The adds keep their own order behind the delete-range: seen[1] has reference 10 and seen[5]
    // has 14. The first add was held before it was kept, so it doesn't come before the
    // delete-range.
    EXPECT_EQ(V(seen[i].As<_QVBOOK_ADD_UPDATE>().reference), 10 + (i - 1));
    EXPECT_NE(seen[i].thread, seen[0].thread);  // the queue's thread
    // The record's last bytes come through the queue too.
    EXPECT_EQ(std::memcmp(seen[i].As<_QVBOOK_ADD_UPDATE>().participant, "MMID", 4), 0);
    EXPECT_TRUE(seen[i].tailZero);
  }
}

// After a reconnection nothing of the earlier connection's books is left:
// the server starts every book afresh, and an application that subscribes
// again after the new login and unsubscribes once frees the book.
TEST_F(BookStreamTest, AReconnectionStartsEveryBookAfresh) {
  StartSession();
  const WireSymbol s = Wire("TSLA");
  Request31("TSLA", 0, 1);
  ASSERT_TRUE(svc_.Push(conn_, BookKind::kAdd, 0, s, 0x02, AllFields(), 777, kT0));
  ASSERT_TRUE(WaitForSeen(1));
  EXPECT_EQ(Books()->EntryCount(), 1u);

  const int first = conn_;
  server_.Close(first);
  // The count runs over the whole session: the first login is 1, the loss 2 and the new login 3.
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 3));  // down, up again
  conn_ = qvtest::Connection(server_, 2);
  ASSERT_NE(conn_, first);
  // Checked before subscribing again, so it is the reconnection that cleared the entries and the
  // counts, not the new subscription.
  EXPECT_EQ(Books()->EntryCount(), 0u);
  EXPECT_EQ(Books()->CountedBooks(), 0u);

  Request31("TSLA", 0, 1);
  ASSERT_TRUE(svc_.Push(conn_, BookKind::kAdd, 0, s, 0x00, AllFields(), 800, kT0 + 5));
  ASSERT_TRUE(WaitForSeen(2));
  const auto r = SeenRecords()[1].As<_QVBOOK_ADD_UPDATE>();
  // The server sends 800 in full on the new connection. Added to a kept 777 it would give 1577.
  EXPECT_EQ(V(r.reference), 800u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(r.time), kT0 + 5);
  EXPECT_EQ(V(r.size), 0u);
  // A single unsubscribe must free the book. If the count of the first connection had lived on, it
  // would go from 2 to 1 and the entry would stay.
  Request31("TSLA", 0, 2);
  EXPECT_EQ(Books()->EntryCount(), 0u);
  EXPECT_EQ(Books()->CountedBooks(), 0u);
}

TEST_F(BookStreamTest, RefusalsAndSilenceChangeNoCount) {
  StartSession();
  // The refusal still reaches the callback with its code, but must not count as a subscription.
  svc_.SetStreamResponseCode(3);
  Request31("AMD", 0, 1);
  EXPECT_EQ(Books()->CountedBooks(), 0u);
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].code, 3u);
  svc_.SetStreamResponseCode(1);
  // The request asks for feed 0 and the answer names 6, so the count goes under 6.
  svc_.SetAnswerFeed(6);
  Request31("AMD", 0, 1);
  EXPECT_EQ(Books()->GetCount(6, Long("AMD")), 1u);
  EXPECT_EQ(Answers()[1].feed, 6u);
  svc_.SetAnswering(false);
  // Sent by hand, as Request31 would wait for an answer that doesn't come. Having sent the request
  // must not change the count by itself, so it stays at the 1 from before.
  const uint64_t id =
      QVCreateBookStreamRequest(session_, Sym("AMD"), QVStreamRequestSubscribe, &OnAnswer);
  ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
  ASSERT_TRUE(svc_.WaitForRequests(3, 5s));
  EXPECT_TRUE(Pending(id));
  EXPECT_EQ(Books()->GetCount(6, Long("AMD")), 1u);
}

}  // namespace
