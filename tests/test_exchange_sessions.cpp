// Exchange sessions: both request forms, lists of sessions and periods
// (more periods than slots included), hostile answers, and the state and
// data updates, which reach the callback and the listeners at once on the
// network thread while the stream queue is busy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "families/sessions/ExchangeSessions.h"
#include "net/ServerConnection.h"
#include "qvsim/ExchangeSessionService.h"
#include "requests/Requests.h"
#include "streams/StreamQueue.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvsim::WireExchangeSession;
using qvsim::WirePeriod;
using namespace std::chrono_literals;

// A copy of a packed field: the checks take their arguments by reference.
template <typename T>
T V(T value) {
  return value;
}

const uint64_t kDay = 86'400'000'000ULL;
const uint64_t kBase = qvsim::EpochMicrosFromDate(2024, 3, 1);

qvsim::WireSymbol WireSym(const char* text) { return qvsim::MakeWireSymbol(text, 'S', 1); }

_QVSYMBOL Sym(const char* text) {
  const qvsim::WireSymbol wire = WireSym(text);
  // The symbol is taken from the same wire bytes the server helpers send, so a comparison with a
  // decoded symbol covers each byte of the struct.
  Sorvanta::LONG_SYMBOL longSymbol;
  std::memcpy(&longSymbol, wire.data(), sizeof longSymbol);
  alignas(8) _QVSYMBOL s;
  Helpers::ConvertSymbol(longSymbol, s);
  return s;
}

// Reads a little-endian number of up to 8 bytes: 34 12 gives 0x1234. The index is not checked, so
// callers assert the size of the body first.
uint64_t Le(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  // The test comes before the decrement, so the unsigned counter runs from width - 1 down to 0 and
  // the loop ends without using a wrapped index.
  for (size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// A session of n periods whose fields all differ with i and the period.
WireExchangeSession SampleSession(uint32_t i, size_t n) {
  WireExchangeSession s;
  s.begin = kBase + i * kDay;
  s.end = s.begin + 3600'000'000ULL;
  for (size_t p = 0; p < n; ++p) {
    WirePeriod period;
    // The codes are cut to a byte: period 166 of session 9 would be 90 + 166 = 256 and becomes 0.
    // The cut value is also the one sent, so the comparison still holds.
    period.code = static_cast<uint8_t>(10 * i + p);
    // Periods start a minute apart while the session lasts an hour, so with 255 of them the later
    // ones lie past its end. The decoder is expected to hand on such times as they are.
    period.begin = s.begin + p * 60'000'000ULL;
    period.end = period.begin + 30'000'000ULL + p;
    period.firstCode = static_cast<uint8_t>(0x80 + p);
    period.secondCode = static_cast<uint8_t>(0xF0 + i);
    s.periods.push_back(period);
  }
  return s;
}

// Checks a decoded session against what was sent: the first 8 periods in
// their slots, the rest of the slots zero, the count as sent.
void ExpectSession(const _QVEXCHANGE_SESSION& got, const WireExchangeSession& sent) {
  const _QVTIME begin = Helpers::EpochMicrosToQVTime(sent.begin);
  const _QVTIME end = Helpers::EpochMicrosToQVTime(sent.end);
  EXPECT_EQ(std::memcmp(&got.beginTime, &begin, sizeof begin), 0);
  EXPECT_EQ(std::memcmp(&got.endTime, &end, sizeof end), 0);
  // The count is the number sent, not the number of slots filled: ten periods give a count of 10
  // and eight used slots. Code that walks the slots has to stop at 8 itself.
  EXPECT_EQ(V(got.periodCount), sent.periods.size());
  const _QVEXCHANGE_SESSION_PERIOD zero{};
  for (size_t p = 0; p < 8; ++p) {
    SCOPED_TRACE(p);
    const _QVEXCHANGE_SESSION_PERIOD& slot = got.periods[p];
    if (p >= sent.periods.size()) {
      // The whole slot is compared, so bytes left over from an earlier session or from
      // uninitialised memory fail the check.
      EXPECT_EQ(std::memcmp(&slot, &zero, sizeof zero), 0);
      continue;
    }
    const WirePeriod& w = sent.periods[p];
    EXPECT_EQ(V(slot.periodCode), w.code);
    const _QVTIME pb = Helpers::EpochMicrosToQVTime(w.begin);
    const _QVTIME pe = Helpers::EpochMicrosToQVTime(w.end);
    EXPECT_EQ(std::memcmp(&slot.beginTime, &pb, sizeof pb), 0);
    EXPECT_EQ(std::memcmp(&slot.endTime, &pe, sizeof pe), 0);
    EXPECT_EQ(V(slot.firstCode), w.firstCode);
    EXPECT_EQ(V(slot.secondCode), w.secondCode);
  }
}

// --- what the list callback received ---

struct ListCall {
  // Holds copies of all that the callback was given, so the checks do not depend on its pointers
  // after it has returned.
  uint64_t requestId = 0;
  _QVEXCHANGE_SESSIONS_LIST_RESP head{};
  bool sessionsNull = true;
  std::vector<_QVEXCHANGE_SESSION> sessions;  // the first head.sessionCount
  std::thread::id thread;
};
// Guards g_lists here and, further down, g_updates and g_holdQuotes, which are written on library
// threads and read by the test.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<ListCall> g_lists;

void OnList(uint64_t id, _QVEXCHANGE_SESSIONS_LIST_RESP* head, _QVEXCHANGE_SESSION* sessions) {
  ListCall c;
  c.requestId = id;
  c.head = *head;
  c.sessionsNull = sessions == nullptr;
  // The array is read up to the head's own count, so a count larger than the array would make this
  // copy run past its end.
  if (sessions != nullptr) c.sessions.assign(sessions, sessions + head->sessionCount);
  c.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lists.push_back(std::move(c));
  g_changed.notify_all();
}

// Returns a copy made under the lock, so a test can index the result while further answers arrive.
std::vector<ListCall> Lists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lists;
}

class ExchangeSessionsTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mutex);
    // The recorded calls are global and outlive a test; without this the counts would include
    // those of the test before.
    g_lists.clear();
    session_ = MakeSession();
  }
  Session* S() { return SessionOf(session_); }
  // Tells whether the request is still in the session's table, which is how the tests see if an
  // answer has closed it.
  bool Stored(uint64_t id) {
    Request r;
    return S()->GetRequests()->Get(id, r);
  }
  Bytes BodyOf(uint64_t id) {
    Request r;
    // A failed check here does not stop the test, so callers assert the size of the returned body
    // before they index it.
    EXPECT_TRUE(S()->GetRequests()->Get(id, r));
    EXPECT_EQ(r.GetMessageType(), 50u);
    EXPECT_FALSE(r.IsEncrypted());
    return r.GetBody();
  }
  // Hands a body to the handler in a buffer of its own size, so that a read
  // past it shows under the address sanitizer.
  void Answer(const Bytes& body) {
    std::vector<uint8_t> exact(body.begin(), body.end());
    S()->GetServerConnection()->HandleExchangeSessionsListResponse(
        exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size()));
  }
  uint64_t session_ = 0;
};

TEST_F(ExchangeSessionsTest, RangeFormCarriesSymbolAndBothTimes) {
  const _QVSYMBOL symbol = Sym("MSFT");
  const _QVTIME begin = Helpers::EpochMicrosToQVTime(kBase + 123);
  const _QVTIME end = Helpers::EpochMicrosToQVTime(kBase + 5 * kDay);
  const uint64_t id = QVCreateExchangeSessionsListRequest(session_, symbol, begin, end, &OnList);
  ASSERT_NE(id, 0u);
  const Bytes b = BodyOf(id);
  // The layout is the id at 0 (8 bytes), the symbol at 8 (35), the begin time at 43 and the end
  // time at 51 (8 each), which makes 59; five zero bytes fill it up to 64.
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(Le(b, 0, 8), id);
  const qvsim::WireSymbol wire = WireSym("MSFT");
  EXPECT_EQ(std::memcmp(b.data() + 8, wire.data(), 35), 0);
  EXPECT_EQ(b[8], 'M');
  EXPECT_EQ(Le(b, 43, 8), kBase + 123);
  EXPECT_EQ(Le(b, 51, 8), kBase + 5 * kDay);
  for (size_t i = 59; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST_F(ExchangeSessionsTest, CountFormCarriesCountAndFlagByte) {
  struct Case {
    uint32_t count;
    bool flag;
  };
  const _QVTIME time = Helpers::EpochMicrosToQVTime(kBase + 7);
  // 0xA1B2C3D4 has four different bytes, so a swapped order or a count cut to 16 bits would show.
  // The null callback must not keep the request from being created.
  for (const Case& c : {Case{5, true}, Case{0xA1B2C3D4u, false}, Case{0, false}}) {
    SCOPED_TRACE(c.count);
    const uint64_t id =
        QVCreateExchangeSessionsListRequest(session_, Sym("IBM"), time, c.count, c.flag, nullptr);
    const Bytes b = BodyOf(id);
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(Le(b, 0, 8), id);
    EXPECT_EQ(b[8], 'I');
    EXPECT_EQ(Le(b, 43, 8), kBase + 7);
    EXPECT_EQ(Le(b, 51, 4), c.count);
    // Both forms have the same size and message type. Here the count takes only the first 4 of the
    // 8 bytes that hold the end time in the other form, and the flag is the last byte of the body.
    for (size_t i = 55; i < 63; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[63], c.flag ? 1 : 0);
  }
  QVShutdownAPI();
  // Once the API is shut down both forms give 0, which is not a request id, although the session
  // handle was valid before.
  EXPECT_EQ(QVCreateExchangeSessionsListRequest(session_, Sym("IBM"), time, 1, true, &OnList), 0u);
  EXPECT_EQ(QVCreateExchangeSessionsListRequest(session_, Sym("IBM"), time, time, &OnList), 0u);
  // Brings the API up again, so the test leaves it in the state it found it in.
  ASSERT_TRUE(QVInitAPI());
}

TEST_F(ExchangeSessionsTest, ListsOfSessionsAndPeriods) {
  struct Case {
    const char* name;
    std::vector<WireExchangeSession> sessions;
  };
  // Eight periods just fill the slots. With ten, the last two have no slot but still have to be
  // skipped on the wire: that session takes 17 + 10 * 19 = 207 bytes, and the next one starts
  // right behind them. A session without periods is its 17-byte head alone.
  const std::vector<Case> cases = {
      {"none", {}},
      {"one without periods", {SampleSession(0, 0)}},
      {"one with eight", {SampleSession(1, 8)}},
      {"ten periods then another", {SampleSession(2, 10), SampleSession(3, 2)}},
      {"many",
       {SampleSession(4, 1), SampleSession(5, 3), SampleSession(6, 0), SampleSession(7, 9),
        SampleSession(8, 8), SampleSession(9, 255)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = qvsim::ExchangeSessionsAnswerBody(77, WireSym("AAPL"), c.sessions);
    ExchangeSessionsAnswer a;
    ASSERT_TRUE(DecodeExchangeSessionsAnswer(body.data(), static_cast<uint32_t>(body.size()), a));
    EXPECT_EQ(V(a.head.symbol.symbol[0]), 'A');
    EXPECT_EQ(V(a.head.sessionCount), c.sessions.size());
    ASSERT_EQ(a.sessions.size(), c.sessions.size());
    for (size_t i = 0; i < c.sessions.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSession(a.sessions[i], c.sessions[i]);
    }
  }
}

// Counts and lengths that do not agree: only whole sessions, never more
// than announced, no room beyond what the bytes could fill.
TEST_F(ExchangeSessionsTest, CountsThatDisagreeWithTheBody) {
  const std::vector<WireExchangeSession> three = {SampleSession(0, 2), SampleSession(1, 10),
                                                  SampleSession(2, 0)};
  const Bytes whole = qvsim::ExchangeSessionsAnswerBody(1, WireSym("X"), three);
  struct Case {
    const char* name;
    int64_t announced;
    size_t cut;  // bytes taken off the end
    size_t decoded;
  };
  // The wire size of the middle session: a head of two 8-byte times and a count byte, then ten
  // periods of 19 bytes, 207 in all. The three sessions take 55, 207 and 17 bytes behind the
  // 47-byte answer head, 326 together.
  const size_t second = 17 + 10 * 19;
  // The cuts are worked out from those sizes. Taking off 17 + 207 - 19 = 205 bytes leaves 74 of
  // the 279 session bytes: the first session's 55 and 19 of the second, its head and two bytes of
  // a period, so only one is whole. The cut of whole.size() - 47 - 16 leaves 16 bytes of a 17-byte
  // session head.
  for (const Case& c : {Case{"fewer announced", 2, 0, 2}, Case{"more announced", 9, 0, 3},
                        Case{"huge count", 0xFFFFFFFF, 0, 3}, Case{"last head cut", 3, 1, 2},
                        Case{"second session's periods cut", 3, 17 + second - 19, 1},
                        Case{"first head cut", 3, whole.size() - 47 - 16, 0},
                        Case{"head only", 0xFFFFFFFF, whole.size() - 47, 0}}) {
    SCOPED_TRACE(c.name);
    Bytes body = qvsim::ExchangeSessionsAnswerBody(1, WireSym("X"), three, c.announced);
    body.resize(body.size() - c.cut);
    // A vector of the exact size, since the resized body keeps its larger allocation, in which a
    // read past the end could go unnoticed.
    std::vector<uint8_t> exact(body.begin(), body.end());
    ExchangeSessionsAnswer a;
    ASSERT_TRUE(DecodeExchangeSessionsAnswer(exact.data(), static_cast<uint32_t>(exact.size()), a));
    // The head reports the sessions decoded, not those announced, so the count agrees with the
    // array a callback gets.
    EXPECT_EQ(V(a.head.sessionCount), c.decoded);
    ASSERT_EQ(a.sessions.size(), c.decoded);
    // 17 bytes is the smallest session, so the room reserved is bound by the length of the body:
    // 326 bytes allow at most 19 sessions, even when 0xFFFFFFFF are announced.
    EXPECT_LE(a.sessions.capacity() * 17, exact.size());
    for (size_t i = 0; i < c.decoded; ++i) ExpectSession(a.sessions[i], three[i]);
  }
  // The head needs 8 + 35 + 4 = 47 bytes; one byte less is no answer at all, while 47 alone is an
  // answer without sessions.
  for (uint32_t length : {0u, 8u, 46u}) {
    ExchangeSessionsAnswer a;
    EXPECT_FALSE(DecodeExchangeSessionsAnswer(whole.data(), length, a)) << length;
  }
}

TEST_F(ExchangeSessionsTest, AnswerReachesTheCallbackAndClosesTheRequest) {
  const _QVTIME t{};
  const uint64_t id = QVCreateExchangeSessionsListRequest(session_, Sym("AAPL"), t, t, &OnList);
  const std::vector<WireExchangeSession> sent = {SampleSession(2, 10), SampleSession(3, 1)};
  Answer(qvsim::ExchangeSessionsAnswerBody(id, WireSym("AAPL"), sent));
  // The handler calls back before it returns, on the thread that called it, so the result can be
  // read without waiting.
  auto lists = Lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].requestId, id);
  EXPECT_EQ(V(lists[0].head.sessionCount), 2u);
  EXPECT_FALSE(lists[0].sessionsNull);
  ExpectSession(lists[0].sessions[0], sent[0]);
  ExpectSession(lists[0].sessions[1], sent[1]);
  EXPECT_FALSE(Stored(id));

  // No session: the head and a null array.
  const uint64_t empty =
      QVCreateExchangeSessionsListRequest(session_, Sym("B"), t, 3, false, &OnList);
  Answer(qvsim::ExchangeSessionsAnswerBody(empty, WireSym("B"), {}));
  lists = Lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(V(lists[1].head.sessionCount), 0u);
  EXPECT_TRUE(lists[1].sessionsNull);
  EXPECT_EQ(V(lists[1].head.symbol.symbol[0]), 'B');
  EXPECT_FALSE(Stored(empty));

  // Without a callback: decoded and closed.
  const uint64_t silent = QVCreateExchangeSessionsListRequest(session_, Sym("C"), t, t, nullptr);
  Answer(qvsim::ExchangeSessionsAnswerBody(silent, WireSym("C"), sent));
  EXPECT_FALSE(Stored(silent));
  EXPECT_EQ(Lists().size(), 2u);
}

TEST_F(ExchangeSessionsTest, ShortOrMisdirectedAnswersLeaveTheRequest) {
  const _QVTIME t{};
  const uint64_t id = QVCreateExchangeSessionsListRequest(session_, Sym("AAPL"), t, t, &OnList);
  const Bytes body = qvsim::ExchangeSessionsAnswerBody(id, WireSym("AAPL"), {SampleSession(0, 1)});
  // These end inside the id, right after it, before the count and one byte short of the head. From
  // 8 on the id can be read and names a stored request, yet that request has to stay open for a
  // complete answer.
  for (size_t length : {0u, 7u, 8u, 43u, 46u}) {
    Answer(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length)));
    EXPECT_TRUE(Stored(id)) << length;
  }
  EXPECT_TRUE(Lists().empty());

  // An answer under the id of another family's request leaves that request.
  Requests* table = S()->GetRequests();
  const uint64_t other = S()->NextRequestId();
  const Bytes otherBody = qvtest::U64Body(other);
  // The id is in the table but under message type 58 instead of 50. It carries the same callback,
  // so a handler that looked at the id alone would show in Lists() as well as close the request.
  ASSERT_TRUE(table->Add(other, Request(58, other, otherBody.data(), otherBody.size(),
                                        Request::AsCallback(&OnList), false)));
  Answer(qvsim::ExchangeSessionsAnswerBody(other, WireSym("AAPL"), {}));
  EXPECT_TRUE(Stored(other));
  EXPECT_TRUE(Lists().empty());
  // An id that is not in the table is ignored.
  Answer(qvsim::ExchangeSessionsAnswerBody(id + 100, WireSym("AAPL"), {}));
  EXPECT_TRUE(Lists().empty());
  EXPECT_TRUE(Stored(id));
}

TEST_F(ExchangeSessionsTest, ListOverTheSocket) {
  qvsim::Server server;
  qvsim::ExchangeSessionService service(server);
  const std::vector<WireExchangeSession> sent = {SampleSession(1, 10), SampleSession(2, 3)};
  // Set before the request goes out, as the service answers with the sessions it holds.
  service.SetSessions(sent);
  // A session of its own for the socket; the fixture's session_ is not started.
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server.Port()));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(s, 1));
  const _QVTIME time = Helpers::EpochMicrosToQVTime(kBase);
  const uint64_t id = QVCreateExchangeSessionsListRequest(s, Sym("QQQ"), time, 40, true, &OnList);
  ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([] { return !Lists().empty(); }));

  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].wellFormed);
  EXPECT_EQ(requests[0].requestId, id);
  EXPECT_EQ(requests[0].symbol, WireSym("QQQ"));
  EXPECT_EQ(requests[0].time, kBase);
  EXPECT_EQ(requests[0].count, 40u);
  EXPECT_EQ(requests[0].flag, 1);

  const auto lists = Lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(V(lists[0].head.sessionCount), 2u);
  ExpectSession(lists[0].sessions[0], sent[0]);
  ExpectSession(lists[0].sessions[1], sent[1]);
  EXPECT_NE(lists[0].thread, std::this_thread::get_id());
  // The callback can be seen to have run before the network thread has taken the request out of
  // the table, so this polls instead of checking once.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return SessionOf(s)->GetRequests()->Size() == 0; }));
}

// --- updates ---

TEST_F(ExchangeSessionsTest, UpdateRecordsAreFilledAndZeroElsewhere) {
  // Left uninitialised on purpose of the checks below: the decoder has to clear the whole record,
  // not only the bytes it fills.
  _QVSTREAM_UPDATE record;
  const Bytes state = qvsim::ExchangeSessionStateBody(0x91, WireSym("IBM"), 4, 0xFF);
  // One lead byte, 35 bytes of symbol and two code bytes.
  ASSERT_EQ(state.size(), 38u);
  ASSERT_TRUE(
      DecodeExchangeSessionStateUpdate(state.data(), static_cast<uint32_t>(state.size()), record));
  EXPECT_EQ(V(record.updateType), 10u);
  _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE su;
  std::memcpy(&su, record.member, sizeof su);
  // The lead byte is widened to 32 bits. 0x91 and the 0xFF below are above 0x7F, so a widening
  // that extended the sign would give a different number.
  EXPECT_EQ(V(su.leadCode), 0x91u);
  const _QVSYMBOL ibm = Sym("IBM");
  EXPECT_EQ(std::memcmp(&su.symbol, &ibm, sizeof ibm), 0);
  EXPECT_EQ(V(su.firstCode), 4u);
  EXPECT_EQ(V(su.secondCode), 0xFFu);
  for (size_t i = sizeof su; i < sizeof record.member; ++i) ASSERT_EQ(record.member[i], 0) << i;

  const WireExchangeSession session = SampleSession(3, 10);
  const Bytes data = qvsim::ExchangeSessionDataBody(0x92, WireSym("IBM"), session);
  ASSERT_EQ(data.size(), 36u + 17 + 190);
  ASSERT_TRUE(
      DecodeExchangeSessionDataUpdate(data.data(), static_cast<uint32_t>(data.size()), record));
  EXPECT_EQ(V(record.updateType), 11u);
  _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE du;
  std::memcpy(&du, record.member, sizeof du);
  EXPECT_EQ(V(du.leadCode), 0x92u);
  EXPECT_EQ(std::memcmp(&du.symbol, &ibm, sizeof ibm), 0);
  ExpectSession(du.session, session);
  for (size_t i = sizeof du; i < sizeof record.member; ++i) ASSERT_EQ(record.member[i], 0) << i;

  // Short bodies, and a session whose periods are cut, are no update.
  for (uint32_t length : {0u, 1u, 37u}) {
    EXPECT_FALSE(DecodeExchangeSessionStateUpdate(state.data(), length, record)) << length;
  }
  // 36 bytes are the lead byte and symbol without a session, 52 is one short of the session's
  // head, and 53 is that head with its ten periods missing. The last length cuts the tenth period,
  // which has no slot but must still be there in full.
  for (uint32_t length : {0u, 35u, 36u, 52u, 53u, static_cast<uint32_t>(data.size() - 1)}) {
    EXPECT_FALSE(DecodeExchangeSessionDataUpdate(data.data(), length, record)) << length;
    // The record still held the update decoded above, with type 11, so a failed decode has to
    // reset it to 0.
    EXPECT_EQ(V(record.updateType), 0u);
  }
}

struct Seen {
  uint32_t type;
  std::thread::id thread;
  uint32_t leadCode;
};
std::vector<Seen> g_updates;
bool g_holdQuotes = false;  // while set, the callback holds a quote (after recording it)

// A function of its own so that the lock is released on return: OnStreamUpdate locks the same
// mutex again afterwards, and the test sees a quote recorded before it is held.
void Record(uint32_t type, uint32_t leadCode) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_updates.push_back(Seen{type, std::this_thread::get_id(), leadCode});
  g_changed.notify_all();
}

void OnStreamUpdate(_QVSTREAM_UPDATE* r) {
  uint32_t lead;
  // Takes the first 4 bytes of the member, where the session updates have their lead code. The
  // quotes pushed here are all zero, so they record 0.
  std::memcpy(&lead, r->member, sizeof lead);
  Record(r->updateType, lead);
  // Only quotes may wait. Holding a session update would block the network thread, and with it the
  // other update.
  if (r->updateType != QVStreamUpdateTypeQuote) return;
  std::unique_lock<std::mutex> lock(g_mutex);
  // The wait gives up g_mutex, so the network thread can go on recording while the queue thread is
  // held here.
  g_changed.wait(lock, [] { return !g_holdQuotes; });
}

std::vector<Seen> Updates() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_updates;
}

void HoldQuotes(bool hold) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_holdQuotes = hold;
  // Wakes the held callback, which then looks at the flag again; without this, clearing the flag
  // would leave it waiting.
  g_changed.notify_all();
}

class SessionListener : public QuorvelStreamListener {
 public:
  // With all set the listener gets the updates of every symbol; otherwise only those of the
  // symbols added to its sets.
  explicit SessionListener(bool all) : QuorvelStreamListener(0, all) {}
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Read by the test without the lock. That works once Calls() has shown the data update, because
  // the entry and this copy are written under one lock.
  _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE lastData{};

 protected:
  void OnQVStreamExchangeSessionStateUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE* const u) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Seen{10, std::this_thread::get_id(), u->leadCode});
  }
  void OnQVStreamExchangeSessionDataUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE* const u) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Seen{11, std::this_thread::get_id(), u->leadCode});
    lastData = *u;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> calls_;
};

class ExchangeSessionUpdatesTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_updates.clear();
    g_holdQuotes = false;
  }
  void TearDown() override {
    // Comes before the base teardown: a failed ASSERT leaves the test with the hold still set, and
    // a stop that waits for the thread in the callback would then not end.
    HoldQuotes(false);
    ApiTest::TearDown();
  }
};

// With the stream queue held up by a quote in the callback and another
// waiting behind it, both updates reach the callback and the listeners
// on the network thread, before the waiting quote.
TEST_F(ExchangeSessionUpdatesTest, DeliveredAtOnceWhileTheQueueIsBusy) {
  qvsim::Server server;
  qvsim::ExchangeSessionService service(server);
  SessionListener all(true);
  SessionListener holder(false);  // holds the symbol in a quote-stream set
  SessionListener other(false);   // holds another symbol
  const _QVSYMBOL ibm = Sym("IBM");
  const _QVSYMBOL msft = Sym("MSFT");
  StreamListenerAccess::AddQuoteStreamSymbols(holder, &ibm, 1, QVStreamRequestSubscribeTradesOnly);
  StreamListenerAccess::AddQuoteStreamSymbols(other, &msft, 1, QVStreamRequestSubscribe);

  const uint64_t s = MakeSession();
  QVSetStreamUpdateCallback(s, &OnStreamUpdate);
  ASSERT_TRUE(Start(s, server.Port(), true));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(s, 1));
  const int conn = qvtest::Connection(server);

  HoldQuotes(true);
  _QVSTREAM_UPDATE quote;
  std::memset(&quote, 0, sizeof quote);
  quote.updateType = QVStreamUpdateTypeQuote;
  // Goes straight into the queue, past the socket, so the queue thread is busy before any frame is
  // sent.
  SessionOf(s)->GetStreamQueue()->Push(&quote);
  // The second quote is pushed only after the first has reached the callback. Otherwise the first
  // might still be in the queue, and the count below could be 2 instead of 1.
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 1; }));
  const std::thread::id queueThread = Updates()[0].thread;
  SessionOf(s)->GetStreamQueue()->Push(&quote);  // waits behind the held one
  ASSERT_EQ(QVGetSessionQueuedStreamUpdates(s), 1u);

  ASSERT_TRUE(service.PushState(conn, 7, WireSym("IBM"), 2, 3));
  ASSERT_TRUE(service.PushData(conn, 8, WireSym("IBM"), SampleSession(1, 10)));
  // The listeners are called in the order they were made, after the callback.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return holder.Calls().size() == 2; }));
  const auto updates = Updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[1].type, 10u);
  EXPECT_EQ(updates[1].leadCode, 7u);
  EXPECT_EQ(updates[2].type, 11u);
  EXPECT_EQ(updates[2].leadCode, 8u);
  for (const Seen& u : {updates[1], updates[2]}) {
    EXPECT_NE(u.thread, queueThread);
    EXPECT_NE(u.thread, std::this_thread::get_id());
  }
  // The waiting quote is still the only entry: neither update went through the queue.
  EXPECT_EQ(QVGetSessionQueuedStreamUpdates(s), 1u);

  for (SessionListener* l : {&all, &holder}) {
    const auto calls = l->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].type, 10u);
    EXPECT_EQ(calls[1].type, 11u);
    EXPECT_EQ(calls[0].thread, updates[1].thread);
    EXPECT_EQ(calls[1].thread, updates[2].thread);
  }
  EXPECT_TRUE(other.Calls().empty());
  ExpectSession(holder.lastData.session, SampleSession(1, 10));

  // A short or cut update is dropped; the session goes on.
  ASSERT_TRUE(server.SendFrame(conn, 52, Bytes(37, 1)));
  Bytes cut = qvsim::ExchangeSessionDataBody(9, WireSym("IBM"), SampleSession(2, 3));
  cut.pop_back();
  ASSERT_TRUE(server.SendFrame(conn, 53, cut));
  // Serves as a marker: frames of one connection are handled in order, so when lead code 10
  // arrives the two short frames have already been handled. A third call, not a fourth or fifth,
  // shows that they were dropped.
  ASSERT_TRUE(service.PushState(conn, 10, WireSym("IBM"), 0, 0));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return all.Calls().size() == 3; }));
  EXPECT_EQ(all.Calls()[2].leadCode, 10u);
  // The first quote and the updates with lead codes 7, 8 and 10; the second quote is still in the
  // queue.
  EXPECT_EQ(Updates().size(), 4u);

  HoldQuotes(false);
  // Clearing the hold lets the first quote's callback return. The second then passes without
  // waiting and is recorded fifth, on the same queue thread.
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 5; }));
  EXPECT_EQ(Updates()[4].type, 2u);
  EXPECT_EQ(Updates()[4].thread, queueThread);
  QVShutdownSession(s);
}

}  // namespace
