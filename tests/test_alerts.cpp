// Alerts over the socket: the bodies of subscription and history messages,
// the re-send of stored subscriptions after each login, the decoding of
// alert records and updates, and the alerts requestor and listener classes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qvsim/AlertService.h"
#include "qvsim/LoginService.h"
#include "requests/Requests.h"
#include "streams/AlertsSubscriptions.h"
#include "support/SessionWindow.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvsim::WireAlert;
using qvtest::ManualClock;
using qvtest::Recorder;
using namespace std::chrono_literals;

// Returns a copy of a record's field, because the test macros take their arguments by reference
// and a field of a packed record may not be aligned for one.
template <typename T>
T V(T value) {
  return value;
}

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

using qvtest::Sym;

// Differs from the alert's own time in Alert() in every part, so a decoder that mixed up the two
// would be noticed.
const uint64_t kAlertValueTime = qvsim::EpochMicrosFromDate(2023, 1, 2, 3, 4, 5, 6);

// Builds a wire alert whose value bytes count 1, 2, 3 and so on, so that a shifted or shortened
// copy shows. Types 1 and 2 keep the first eight of these and get a real time as the second eight,
// since the decoder converts that half and arbitrary bytes could not be compared afterwards.
WireAlert Alert(uint16_t type, uint64_t first = 77) {
  WireAlert a;
  a.first = first;
  a.symbol = qvsim::MakeShortSymbol("MSFT", 'S', 'Q', 'U');
  a.time = qvsim::EpochMicrosFromDate(2024, 5, 6, 7, 8, 9, 10);
  a.alertType = type;
  a.field16 = 0xBEEF;
  a.value.resize(qvsim::AlertValueSize(type));
  for (size_t i = 0; i < a.value.size(); ++i) a.value[i] = static_cast<uint8_t>(i + 1);
  if (type == 1 || type == 2) {  // a double, then a time
    a.value.resize(8);
    qvsim::AppendLE64(a.value, kAlertValueTime);
  }
  return a;
}

// Guards the two vectors below, which library threads fill while the test's thread reads them.
std::mutex g_mutex;
std::vector<_QVALERT_UPDATE> g_updates;
std::vector<std::pair<uint64_t, uint32_t>> g_subscriptionAnswers;

// Copies the record, since the pointer is used only during the call.
void OnAlertUpdate(_QVALERT_UPDATE* u) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_updates.push_back(*u);
}
void OnSubscription(uint64_t id, _QVALERT_SUBSCRIPTION_RESPONSE* r) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_subscriptionAnswers.emplace_back(id, r->responseType);
}
std::vector<_QVALERT_UPDATE> Updates() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_updates;
}

// Gives each test a session connected to a simulated server that answers logins and alert
// requests. The server is declared before the two services, which are built on it and so are
// destroyed first. The sessions are gone by then, because TearDown runs before the members are
// destroyed.
class AlertsTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // The callbacks can reach only these globals, so what an earlier test left has to go before
      // the new session can report anything.
      g_updates.clear();
      g_subscriptionAnswers.clear();
    }
    login_.SetPassword(u"pw");
    session_ = MakeSession();
    QVSetAlertUpdateCallback(session_, &OnAlertUpdate);
    ASSERT_TRUE(Start(session_, server_.Port()));
    ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 1));
    conn_ = qvtest::Connection(server_);
  }
  // Sends a subscription with one alert of type 5 and returns the request's id. An empty symbol
  // list goes in as a null pointer with count 0, which the remove commands use.
  uint64_t Subscribe(uint16_t id, std::vector<_QVSYMBOL> symbols,
                     QVAlertSubscriptionType command = QVAlertSubscriptionSubscribe) {
    _QVALERT_LIST_ITEM item{};
    item.alertType = 5;
    const uint64_t r = QVCreateAlertSubscriptionRequest(
        session_, symbols.empty() ? nullptr : symbols.data(), static_cast<uint16_t>(symbols.size()),
        &item, 1, nullptr, 0, command, id, &OnSubscription);
    EXPECT_NE(r, 0u);
    EXPECT_TRUE(QVSendRequest(session_, r, 30000, nullptr));
    return r;
  }
  // loginsBefore is the number of logins the server has already seen in this test, as its count
  // does not start again with a new connection: 0 for the first, 1 after one reconnect.
  void LogIn(size_t loginsBefore) {
    const uint64_t id = QVCreateLoginRequest(session_, Q(u"u"), Q(u"pw"), nullptr);
    ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    ASSERT_TRUE(login_.WaitForRequests(loginsBefore + 1, 5s));
    // Its answer handled: the re-send, if any, has been made.
    Request r;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !SessionOf(session_)->GetRequests()->Get(id, r); }));
  }
  AlertsSubscriptions* Table() { return SessionOf(session_)->GetAlertsSubscriptions(); }

  qvsim::Server server_;
  qvsim::LoginService login_{server_};
  qvsim::AlertService alerts_{server_};
  uint64_t session_ = 0;
  int conn_ = 0;
};

// Compares the bytes that reach the server with the layout it expects, for a subscription with
// every kind of part, a history request with one symbol, and a remove-all with nothing but the
// header.
TEST_F(AlertsTest, SubscriptionAndHistoryBodiesAsTheServerReadsThem) {
  _QVSYMBOL symbols[2] = {Sym("MSFT"), Sym("ABCDEFGHIJK")};  // 11 characters fit
  _QVALERT_LIST_ITEM items[2]{};
  items[0].alertType = 7;  // no parameter: 3 bytes, no value even with a value type
  items[0].valueType = 1;
  items[0].doubleValue = 9.5;
  items[1].alertType = 3;  // parameter 2, a double: 14 bytes
  items[1].alertParameter = 2;
  items[1].valueType = 1;
  items[1].doubleValue = 1.25;
  _QVFILTER_LIST_ITEM filter{};
  filter.filterType = 4;
  filter.filterCode = 0x1FF;
  filter.valueType = 2;
  filter.integerValue = -3;
  const uint64_t sub = QVCreateAlertSubscriptionRequest(session_, symbols, 2, items, 2, &filter, 1,
                                                        QVAlertSubscriptionSubscribe, 42, nullptr);
  ASSERT_TRUE(QVSendRequest(session_, sub, 30000, nullptr));
  const _QVTIME begin = Helpers::EpochMicrosToQVTime(1000000);
  const _QVTIME end = Helpers::EpochMicrosToQVTime(2000000);
  const uint64_t hist = QVCreateAlertHistoryRequest(session_, symbols, 1, nullptr, 0, nullptr, 0,
                                                    begin, end, 0x1234, 0x5678, nullptr);
  ASSERT_TRUE(QVSendRequest(session_, hist, 30000, nullptr));
  const uint64_t all = QVCreateAlertSubscriptionRequest(
      session_, nullptr, 0, nullptr, 0, nullptr, 0, QVAlertSubscriptionRemoveAll, 65535, nullptr);
  ASSERT_TRUE(QVSendRequest(session_, all, 30000, nullptr));
  ASSERT_TRUE(alerts_.WaitForRequests(3, 5s));

  const auto r = alerts_.Requests();
  const Bytes& b = r[0].body;
  // An 18-byte header, two symbols of 14 bytes, items of 3 and 14 bytes and a filter of 12 make
  // 75.
  ASSERT_EQ(b.size(), 18u + 2 * 14 + 3 + 14 + 12);
  EXPECT_EQ(r[0].requestId, sub);
  EXPECT_EQ(r[0].command, 1);
  EXPECT_EQ(r[0].subscriptionId, 42);
  EXPECT_EQ(r[0].alertCount, 2);
  EXPECT_EQ(r[0].filterCount, 1);
  ASSERT_EQ(r[0].symbols.size(), 2u);
  EXPECT_EQ(r[0].symbols[0], qvsim::MakeShortSymbol("MSFT", 'S', 'Q', 'U'));
  EXPECT_EQ(r[0].symbols[1], qvsim::MakeShortSymbol("ABCDEFGHIJK", 'S', 'Q', 'U'));
  // The items follow the header and both symbols, at offset 46. Types travel one lower than the
  // application gives them, so 7 arrives as 6, and the third byte is 0 because this item has no
  // parameter.
  const uint8_t* item = b.data() + 18 + 28;
  EXPECT_EQ(Bytes(item, item + 3), (Bytes{6, 0, 0}));
  double d;
  // Type 3 goes as 2, then a 1 marks the parameter, which is also sent one lower, 2 as 1. The
  // value type keeps its number and the double follows.
  EXPECT_EQ(Bytes(item + 3, item + 9), (Bytes{2, 0, 1, 1, 0, 1}));
  std::memcpy(&d, item + 9, 8);
  EXPECT_EQ(d, 1.25);
  // Both items take 17 bytes. The filter type 4 goes as 3, while its code has a single byte on the
  // wire, so 0x1FF arrives as 0xFF.
  const uint8_t* f = item + 17;
  EXPECT_EQ(Bytes(f, f + 4), (Bytes{3, 0, 0xFF, 2}));
  int64_t i64;
  std::memcpy(&i64, f + 4, 8);
  EXPECT_EQ(i64, -3);

  const Bytes& h = r[1].body;
  // A history header has 34 bytes, with the begin and end times as epoch microseconds at offsets 8
  // and 16.
  ASSERT_EQ(h.size(), 34u + 14);
  EXPECT_EQ(qvsim::wire::GetU64(h.data() + 8), 1000000u);
  EXPECT_EQ(qvsim::wire::GetU64(h.data() + 16), 2000000u);
  EXPECT_EQ(qvsim::wire::GetU16(h.data() + 30), 0x1234);
  EXPECT_EQ(qvsim::wire::GetU16(h.data() + 32), 0x5678);
  EXPECT_EQ(r[2].body.size(), 18u);
  EXPECT_EQ(r[2].subscriptionId, 65535);
}

// Twelve characters are one more than the short form holds, and the future and the option are
// refused for their kind. Both create calls return 0 and leave no request in the table.
TEST_F(AlertsTest, SymbolsTheShortFormCannotCarryAreRefused) {
  for (const _QVSYMBOL& s : {Sym("ABCDEFGHIJKL"), Sym("ESZ4", 'F'), Sym("AAPL_250117C150", 'O')}) {
    _QVSYMBOL copy = s;
    EXPECT_EQ(QVCreateAlertSubscriptionRequest(session_, &copy, 1, nullptr, 0, nullptr, 0,
                                               QVAlertSubscriptionSubscribe, 1, nullptr),
              0u);
    EXPECT_EQ(QVCreateAlertHistoryRequest(session_, &copy, 1, nullptr, 0, nullptr, 0, {}, {}, 0, 0,
                                          nullptr),
              0u);
  }
  EXPECT_EQ(SessionOf(session_)->GetRequests()->Size(), 0u);
}

// The table keeps one body per subscription id. After the four requests only id 3 is left, with
// AAPL in place of IBM, since id 7 was removed; so the next login sends exactly one request again.
TEST_F(AlertsTest, EverySuccessfulLoginResendsWhatTheApplicationLastAskedFor) {
  LogIn(0);
  Subscribe(7, {Sym("MSFT")});
  Subscribe(3, {Sym("IBM")});
  Subscribe(3, {Sym("AAPL")});  // replaces the first body of id 3
  Subscribe(7, {}, QVAlertSubscriptionRemove);
  ASSERT_TRUE(alerts_.WaitForRequests(4, 5s));
  // Index 2 is the AAPL subscription, the one that is sent again. Its second sending must have a
  // new and higher request id.
  const uint64_t firstId = alerts_.Requests()[2].requestId;

  server_.Close(conn_);
  // The first status came with the connection; losing it and connecting again add two more.
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 3));
  LogIn(1);
  ASSERT_TRUE(alerts_.WaitForRequests(5, 5s));
  const auto resent = alerts_.Requests()[4];
  EXPECT_EQ(resent.subscriptionId, 3);
  EXPECT_EQ(resent.command, 1);
  ASSERT_EQ(resent.symbols.size(), 1u);
  EXPECT_EQ(resent.symbols[0], qvsim::MakeShortSymbol("AAPL", 'S', 'Q', 'U'));
  EXPECT_GT(resent.requestId, firstId);
  // The stored body carries the id of its latest sending.
  const std::vector<uint8_t> stored = Table()->Body(3);
  ASSERT_GE(stored.size(), 8u);
  EXPECT_EQ(qvsim::wire::GetU64(stored.data()), resent.requestId);
  // The re-sent subscription's answer has no callback to call.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return SessionOf(session_)->GetRequests()->Size() == 0; }));

  Subscribe(5, {Sym("IBM")});
  // These two requests bring the server's total to seven. Remove-all empties the stored table, id
  // 5 included, so the third login adds nothing.
  Subscribe(65535, {}, QVAlertSubscriptionRemoveAll);
  ASSERT_TRUE(alerts_.WaitForRequests(7, 5s));
  server_.Close(qvtest::Connection(server_, 2));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 5));
  LogIn(2);
  EXPECT_EQ(alerts_.Requests().size(), 7u);  // nothing left to re-send
}

TEST(AlertRecordTest, EachAlertTypeTakesItsValueBytes) {
  struct Case {
    uint16_t type;
    uint32_t used;
  };
  // The size used is 34 fixed bytes plus the value, whose length depends on the type: none for 3,
  // 16 for 1 and 52, 8 for 5, 2 for 15 and 4 for 23.
  for (const Case& c : {Case{3, 34}, Case{4, 34}, Case{13, 34}, Case{64, 34}, Case{1, 50},
                        Case{2, 50}, Case{52, 50}, Case{53, 50}, Case{5, 42}, Case{49, 42},
                        Case{63, 42}, Case{15, 36}, Case{51, 36}, Case{23, 38}, Case{26, 38}}) {
    SCOPED_TRACE(c.type);
    Bytes wire;
    qvsim::AppendAlert(wire, Alert(c.type));
    wire.push_back(0xAA);  // whatever follows is not read
    _QVALERT_RECORD r;
    EXPECT_EQ(DecodeAlertRecord(wire.data(), wire.size(), r), c.used);
    EXPECT_EQ(V(r.first), 77u);
    EXPECT_EQ(V(r.alertType), c.type);
    EXPECT_EQ(V(r.field16), 0xBEEF);
    EXPECT_EQ(V(r.time.year), 2024);
    EXPECT_EQ(V(r.symbol.symbol[0]), u'M');
    EXPECT_EQ(V(r.symbol.symbolType), 'S');
    const uint32_t valueBytes = c.used - 34;
    if (c.type == 1 || c.type == 2) {
      EXPECT_EQ(r.value[0], 1);  // the double's bytes
      _QVTIME at;
      // In the record the eight-byte wire time has become a _QVTIME, which starts right after the
      // double.
      std::memcpy(&at, r.value + 8, sizeof at);
      EXPECT_EQ(Helpers::QVTimeToEpochMicros(at), kAlertValueTime);
    } else {
      // The record was not initialised, so the zeros after the value must come from the decoder.
      // Type 15 uses 36 bytes, which leaves a value of 1, 2 and then 22 zeros.
      for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(r.value[i], i < valueBytes ? i + 1 : 0) << i;
    }
    // Cut anywhere: not decoded.
    EXPECT_EQ(DecodeAlertRecord(wire.data(), c.used - 1, r), 0u);
  }
}

TEST_F(AlertsTest, UpdateIsDeliveredOncePerIdToTheCallbackThenTheListeners) {
  struct Listener : QuorvelAlertsListener {
    Listener(uint64_t s, bool all, std::vector<int>* order, int tag)
        : QuorvelAlertsListener(s, all), order(order), tag(tag) {}
    void OnQVStreamAlertUpdate(_QVALERT_UPDATE* u) override {
      // Packs listener and subscription into one number: the second listener hearing of id 9 adds
      // 2009.
      order->push_back(tag * 1000 + u->alertSubscriptionId);
      // The global callback stores the update before any listener runs, and one id is finished
      // before the next begins. So a listener sees one stored update for id 4 and two for id 9.
      EXPECT_EQ(Updates().size(), static_cast<size_t>(u->alertSubscriptionId == 4 ? 1 : 2));
    }
    std::vector<int>* order;
    int tag;
  };
  // The first listener takes everything from this session, the second is registered with session 0
  // and hears the same updates, and the third takes only ids it holds. It holds none, so its tag
  // must not turn up.
  std::vector<int> order;
  Listener a(session_, true, &order, 1), b(0, true, &order, 2),
      filtered(session_, false, &order, 3);
  ASSERT_TRUE(alerts_.PushUpdate(conn_, Alert(52), {4, 9}));
  Bytes body = qvsim::AlertService::UpdateBody(Alert(3), {});
  server_.SendFrame(conn_, qvsim::kAlertUpdateType, body);  // no id: nothing
  body.push_back(1);                                        // half an id: nothing
  server_.SendFrame(conn_, qvsim::kAlertUpdateType, body);
  Bytes cut = qvsim::AlertService::UpdateBody(Alert(1), {});
  // An alert of type 1 needs 50 bytes, so 40 cannot be decoded and the frame yields no update.
  cut.resize(40);
  server_.SendFrame(conn_, qvsim::kAlertUpdateType, cut);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Updates().size() >= 2; }));
  // Two updates are already there; the pause gives the three malformed frames time to add one if
  // they wrongly could.
  std::this_thread::sleep_for(50ms);
  const auto u = Updates();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(V(u[0].alertSubscriptionId), 4);
  EXPECT_EQ(V(u[1].alertSubscriptionId), 9);
  EXPECT_EQ(V(u[0].record.alertType), 52u);
  EXPECT_EQ(order, (std::vector<int>{1004, 2004, 1009, 2009}));
}

// An object derived from both alert classes, as applications build them.
class AlertsClient : public QuorvelAlertsRequestor, public QuorvelAlertsListener {
 public:
  explicit AlertsClient(uint64_t s) : QuorvelAlertsRequestor(s), QuorvelAlertsListener(s, false) {}
  // Closes the requests while the members and the overrides below still exist. Left to a base
  // class destructor, an answer could arrive when they are already gone.
  ~AlertsClient() override { CloseAllQVAlertRequests(); }
  std::mutex mutex;
  std::vector<uint16_t> updates;
  std::vector<std::pair<uint64_t, uint32_t>> answers;  // id, kind (1 time-out, 2 history, 3 sub)
  std::vector<uint32_t> historyCounts;
  // Runs parallel to answers: the entry at an index is the thread that delivered the answer at
  // that index.
  std::vector<std::thread::id> threads;

 protected:
  void OnQVStreamAlertUpdate(_QVALERT_UPDATE* u) override {
    std::lock_guard<std::mutex> lock(mutex);
    updates.push_back(V(u->alertSubscriptionId));
  }
  void OnQVAlertRequestTimeout(uint64_t id) override { Add(id, 1); }
  void OnQVAlertHistoryResponse(uint64_t id, _QVALERT_HISTORY_RESPONSE* r) override {
    {
      // The count goes in before the answer is added, so a test that has seen the answer also
      // finds the count. The lock has to end before Add, which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mutex);
      historyCounts.push_back(r->recordCount);
    }
    Add(id, 2);
  }
  void OnQVAlertSubscriptionResponse(uint64_t id, _QVALERT_SUBSCRIPTION_RESPONSE*) override {
    Add(id, 3);
  }

 private:
  void Add(uint64_t id, uint32_t kind) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.emplace_back(id, kind);
    threads.push_back(std::this_thread::get_id());
  }
};

// Sends every kind of request through the object and checks that its listener half follows the ids
// that its requestor half subscribes and drops.
TEST_F(AlertsTest, RequestorKeepsItsListenerIdsInStepAndGetsItsAnswers) {
  AlertsClient c(session_);
  _QVSYMBOL s = Sym("MSFT");
  _QVALERT_LIST_ITEM item{};
  item.alertType = 5;
  const uint64_t sub = c.SendQVAlertSubscriptionRequest(&s, 1, &item, 1, nullptr, 0, 4, 30000);
  ASSERT_NE(sub, 0u);
  // The same id again is sent again, but must not make the listener hear its updates twice.
  EXPECT_NE(c.SendQVAlertSubscriptionRequest(&s, 1, &item, 1, nullptr, 0, 4, 30000), 0u);
  EXPECT_NE(c.SendQVAlertUnsubscriptionRequest(8, 30000), 0u);  // not held: sent all the same
  alerts_.SetHistory({Alert(1), Alert(3), Alert(52)}, 5);       // announces more than it carries
  EXPECT_NE(c.SendQVAlertHistoryRequest(&s, 1, nullptr, 0, nullptr, 0, {}, {}, 0, 0, 30000), 0u);
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Two subscriptions, one unsubscription and one history request each bring an answer.
    return c.answers.size() == 4;
  }));
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    EXPECT_EQ(c.answers[0], std::make_pair(sub, 3u));
    // The server announces five records but sends three, and three is the count handed on.
    EXPECT_EQ(c.historyCounts, (std::vector<uint32_t>{3}));
  }
  ASSERT_TRUE(alerts_.PushUpdate(conn_, Alert(3), {4, 9}));
  // The global callback gets both ids, the object only 4.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Updates().size() == 2; }));
  EXPECT_NE(c.SendQVAlertUnsubscriptionAllRequest(30000), 0u);
  // Pushed without waiting for the server's answer to the unsubscription: the object drops its ids
  // during the call itself. The global callback still receives this third update.
  ASSERT_TRUE(alerts_.PushUpdate(conn_, Alert(3), {4}));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Updates().size() == 3; }));
  std::lock_guard<std::mutex> lock(c.mutex);
  EXPECT_EQ(c.updates, (std::vector<uint16_t>{4}));  // 9 was never its, 4 was dropped
}

TEST_F(AlertsTest, DestroyedRequestorHearsNothingOfItsOutstandingRequests) {
  // Keeps both requests outstanding, so that there is something to close.
  alerts_.SetAnswering(false);
  auto c = std::make_unique<AlertsClient>(session_);
  _QVSYMBOL s = Sym("MSFT");
  ASSERT_NE(c->SendQVAlertSubscriptionRequest(&s, 1, nullptr, 0, nullptr, 0, 2, 30000), 0u);
  ASSERT_NE(c->SendQVAlertHistoryRequest(&s, 1, nullptr, 0, nullptr, 0, {}, {}, 0, 0, 30000), 0u);
  ASSERT_TRUE(alerts_.WaitForRequests(2, 5s));
  EXPECT_EQ(c->CloseAllQVAlertRequests(), 2u);
  EXPECT_EQ(SessionOf(session_)->GetRequests()->Size(), 0u);
  const auto sent = alerts_.Requests();
  // The destructor closes the requests again and finds none left.
  c.reset();
  // Late answers find nothing.
  for (const auto& r : sent) {
    Bytes body;
    qvsim::AppendLE64(body, r.requestId);
    qvsim::AppendU8(body, 1);
    if (r.type == qvsim::kAlertHistoryRequestType) qvsim::AppendLE16(body, 0);
    // An answer has the type number after its request's, 301 for a history request. Its body is
    // the request id and one more byte, and for history also a two-byte record count, here 0.
    server_.SendFrame(conn_, static_cast<uint16_t>(r.type + 1), body);
  }
  ASSERT_TRUE(server_.WaitForFramesOfType(302, 1, 1s));
  std::this_thread::sleep_for(50ms);
  SUCCEED();  // ASan: no use of the destroyed object
}

TEST_F(AlertsTest, HostileAnswersAreBoundedByTheirBodies) {
  std::vector<uint64_t> ids;
  // The library takes a plain function pointer, so the callback cannot capture anything and
  // reports through the global vector, with the record count in the place of the id.
  struct H {
    static void On(uint64_t, _QVALERT_HISTORY_RESPONSE* r) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_subscriptionAnswers.emplace_back(r->recordCount, 0);
    }
  };
  alerts_.SetAnswering(false);
  // The first request gets an answer that is too short, the second one with a false count, and the
  // third none at all.
  for (int i = 0; i < 3; ++i) {
    ids.push_back(QVCreateAlertHistoryRequest(session_, nullptr, 0, nullptr, 0, nullptr, 0, {}, {},
                                              0, 0, &H::On));
    ASSERT_TRUE(QVSendRequest(session_, ids.back(), 30000, nullptr));
  }
  ASSERT_TRUE(alerts_.WaitForRequests(3, 5s));
  // Short: dropped, the request stays. Lying count and a record cut short:
  // only whole records.
  Bytes shortBody;
  // Nine bytes, the id and one more, where a history answer needs eleven to include its count.
  qvsim::AppendLE64(shortBody, ids[0]);
  qvsim::AppendU8(shortBody, 1);
  server_.SendFrame(conn_, 301, shortBody);
  Bytes lying;
  qvsim::AppendLE64(lying, ids[1]);
  qvsim::AppendU8(lying, 1);
  qvsim::AppendLE16(lying, 60000);
  qvsim::AppendAlert(lying, Alert(5));
  qvsim::AppendAlert(lying, Alert(1));
  // The first record is whole with 42 bytes. The second needs 50 and has 47, so one record is
  // handed on although 60000 were announced.
  lying.resize(lying.size() - 3);
  server_.SendFrame(conn_, 301, lying);
  // An alert answer naming a subscription request is not its answer.
  const uint64_t sub = Subscribe(1, {Sym("IBM")});
  Bytes wrong;
  qvsim::AppendLE64(wrong, sub);
  qvsim::AppendU8(wrong, 1);
  qvsim::AppendLE16(wrong, 0);
  server_.SendFrame(conn_, 301, wrong);
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_subscriptionAnswers.size() == 1;
  }));
  // The wait above ends with the second answer; the pause lets the mismatched one, sent after it,
  // be handled before the table is read.
  std::this_thread::sleep_for(50ms);
  Requests* table = SessionOf(session_)->GetRequests();
  Request r;
  // Only the request that got a usable answer has left the table. The other two still wait for
  // theirs.
  EXPECT_TRUE(table->Get(ids[0], r));
  EXPECT_FALSE(table->Get(ids[1], r));
  EXPECT_TRUE(table->Get(sub, r));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_subscriptionAnswers[0].first, 1u);  // one whole record
}

TEST_F(AlertsTest, HistoryCountIsTheAnnouncedCountCutToTheRecordsDecoded) {
  struct H {
    static void On(uint64_t id, _QVALERT_HISTORY_RESPONSE* r) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_subscriptionAnswers.emplace_back(id, r->recordCount);
    }
  };
  struct Case {
    int announced;
    size_t present;
    uint32_t handedOn;
  };
  // The smaller number wins in each case: 1 announced with 6 present gives 1, and 5 with 3 gives
  // 3. With 0 announced the callback still runs, with a count of 0.
  const Case cases[] = {{1, 6, 1}, {5, 3, 3}, {6, 6, 6}, {0, 2, 0}, {65535, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.announced << " announced, " << c.present << " present");
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // The wait below ends at the first entry, so the previous case's answer must not be left
      // here.
      g_subscriptionAnswers.clear();
    }
    alerts_.SetHistory(std::vector<WireAlert>(c.present, Alert(5)), c.announced);
    const uint64_t id = QVCreateAlertHistoryRequest(session_, nullptr, 0, nullptr, 0, nullptr, 0,
                                                    {}, {}, 0, 0, &H::On);
    ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(g_mutex);
      return !g_subscriptionAnswers.empty();
    }));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_subscriptionAnswers[0], std::make_pair(id, c.handedOn));
  }
}

// Shows that one object is called on two threads in window mode, so its data needs a lock.
TEST_F(AlertsTest, WindowSessionsGetAlertsOnTheNetworkThreadAndTimeOutsOnTheWindow) {
  ManualClock::Set(1000);
  qvtest::SessionWindow w;
  const uint64_t s = MakeSession(30000, qvtest::FastTiming(true));
  // The window passes this handle on with every session message, so it has to be set before the
  // session starts and can post one.
  w.SetSession(s);
  QVSetAlertUpdateCallback(s, &OnAlertUpdate);
  ASSERT_TRUE(QVInitSession(s, "127.0.0.1", "", server_.Port(), "", &Recorder::OnStatus, w.Window(),
                            qvtest::kSessionMessage));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  // The fixture's own session already holds the first connection, so this session's is the second.
  const int conn = qvtest::Connection(server_, 2);
  {
    // The inner scope ends the object before its session is destroyed at the end of the test.
    AlertsClient c(s);
    _QVSYMBOL sym = Sym("MSFT");
    ASSERT_NE(c.SendQVAlertSubscriptionRequest(&sym, 1, nullptr, 0, nullptr, 0, 4, 30000), 0u);
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(c.mutex);
      return c.answers.size() == 1;
    }));
    alerts_.SetAnswering(false);
    ASSERT_NE(c.SendQVAlertUnsubscriptionRequest(4, 2000), 0u);
    // The request must have been sent while the clock still stood at 1000. The three seconds added
    // next then exceed its time-out of 2000 ms.
    ASSERT_TRUE(alerts_.WaitForRequests(2, 5s));
    ManualClock::Advance(3);
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(c.mutex);
      return c.answers.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(c.mutex);
    EXPECT_EQ(c.answers[1].second, 1u);
    EXPECT_NE(c.threads[0], w.ThreadId());  // the answer: network thread
    EXPECT_EQ(c.threads[1], w.ThreadId());  // the time-out: the window's
  }
  ASSERT_TRUE(alerts_.PushUpdate(conn, Alert(3), {4}));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Updates().size() == 1; }));
  // Destroys the session on the window's own thread while the window still exists. TearDown would
  // come too late, as w is gone by then.
  w.Invoke([&] { Destroy(s); });
}

}  // namespace
