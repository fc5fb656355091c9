// Market movers: the request bodies, the database and stream answers over
// the socket, the key counts and their re-send after a login, delivery of
// the table updates (to the callback and to listeners, across sessions, on
// the network thread while the stream queue is busy) and hostile bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/LoginService.h"
#include "qvsim/MoversService.h"
#include "qvsim/QuoteService.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"
#include "wire/TimeConversion.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using namespace std::chrono_literals;

template <typename T>
T V(T value) {
  return value;
}

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

const std::string kKey25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
const std::string kKey20 = "ABCDEFGHIJKLMNOPQRST";

// --- what the callbacks saw ---

struct DbAnswer {
  uint64_t id = 0;
  uint32_t code = 0;
  std::shared_ptr<_QVMARKET_MOVERSDB_RESPONSE> record;
};
struct StreamAnswer {
  uint64_t id = 0;
  uint32_t code = 0;
  bool hasRecord = false;
  uint32_t recordCode = 0;
  std::thread::id thread;
};
struct Update {
  std::shared_ptr<_QVSTREAM_UPDATE> record;
  std::thread::id thread;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<DbAnswer> g_db;
std::vector<StreamAnswer> g_stream;
std::vector<Update> g_updates;
std::atomic<int> g_logins{0};

void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_db.clear();
  g_stream.clear();
  g_updates.clear();
  g_logins = 0;
}

template <typename T>
std::vector<T> Copy(const std::vector<T>& v) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return v;
}

template <typename T>
bool WaitForCount(const std::vector<T>& v, size_t n) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, 10s, [&] { return v.size() >= n; });
}

void OnDb(uint64_t id, QVMarketMoversDbResponseType code, _QVMARKET_MOVERSDB_RESPONSE* r) {
  DbAnswer a;
  a.id = id;
  a.code = code;
  a.record = std::make_shared<_QVMARKET_MOVERSDB_RESPONSE>(*r);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_db.push_back(a);
  g_changed.notify_all();
}

void OnStream(uint64_t id, QVStreamResponseType code, _QVMARKET_MOVERS_STREAM_RESPONSE* r) {
  StreamAnswer a;
  a.id = id;
  a.code = code;
  a.hasRecord = r != nullptr;
  a.recordCode = r != nullptr ? r->responseType : 0;
  a.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stream.push_back(a);
  g_changed.notify_all();
}

void OnUpdate(_QVSTREAM_UPDATE* r) {
  if (r->updateType != QVStreamUpdateTypeTopMarketMovers &&
      r->updateType != QVStreamUpdateTypeOptionCalcs) {
    return;
  }
  Update u;
  u.record = std::make_shared<_QVSTREAM_UPDATE>(*r);
  u.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_updates.push_back(u);
  g_changed.notify_all();
}

void OnLogin(uint64_t, uint64_t, _QVLOGIN_RESPONSE*) {
  ++g_logins;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_changed.notify_all();
}

class MoversListener : public QuorvelStreamListener {
 public:
  MoversListener(uint64_t session, bool all) : QuorvelStreamListener(session, all) {}
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(keys_.size());
  }
  std::vector<std::string> Keys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }

 protected:
  void OnQVStreamTopMarketMoversUpdate(_QVMARKET_MOVERS_STREAM_UPDATE* const u) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* key = reinterpret_cast<const char*>(u->key);
    keys_.emplace_back(key, std::find(key, key + 20, '\0'));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

// The public entry that a wire entry should become; textUnits as the
// handler fills it.
void ExpectEntry(const qvsim::MoversEntry& wire, const _QVMARKET_MOVERS_ITEM& item,
                 size_t textUnits) {
  Sorvanta::LONG_SYMBOL l;
  std::memcpy(&l, wire.symbol.data(), sizeof l);
  _QVSYMBOL symbol{};
  Helpers::ConvertSymbol(l, symbol);
  EXPECT_EQ(std::memcmp(&symbol, &item.symbol, sizeof symbol), 0);
  const auto price = [](const qvsim::WirePrice& p) {
    double v = p.mantissa;
    const uint8_t decimals = p.code < 20 ? p.code : static_cast<uint8_t>(p.code - 20);
    for (uint8_t i = 0; i < decimals; ++i) v /= 10;
    return p.code >= 20 ? -v : v;
  };
  EXPECT_DOUBLE_EQ(V(item.price1.value), price(wire.price1));
  EXPECT_EQ(V(item.price1.precision), wire.price1.code % 20);
  EXPECT_DOUBLE_EQ(V(item.price2.value), price(wire.price2));
  EXPECT_EQ(V(item.value), wire.value);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(item.time), wire.time);
  const size_t n = std::min(wire.text.size(), textUnits);
  for (size_t i = 0; i < 100; ++i) {
    const QVWCHAR unit = V(item.text[i]);
    if (i < n) {
      EXPECT_EQ(unit, static_cast<QVWCHAR>(wire.text[i])) << i;
    } else {
      EXPECT_EQ(unit, 0) << i;
    }
  }
}

Bytes StoredBody(uint64_t session, uint64_t id) {
  Request r;
  if (!SessionFromHandle(session)->GetRequests()->Get(id, r)) return {};
  return r.GetBody();
}

// --- request bodies ---

struct KeyCase {
  std::string key;
  std::string sent;  // the text inside the 84-byte field
};

class MoversBodyTest : public qvtest::ApiTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MoversBodyTest, KeyIsCutToTwentyAndZeroFilled) {
  const uint64_t session = MakeSession();
  const KeyCase& c = GetParam();
  const uint64_t db = QVCreateMarketMoversDbRequest(session, c.key.c_str(), nullptr);
  const uint64_t stream = QVCreateMarketMoversStreamRequest(session, c.key.c_str(),
                                                            QVStreamRequestUnsubscribe, nullptr);
  ASSERT_NE(db, 0u);
  ASSERT_EQ(stream, db + 1);
  for (const uint64_t id : {db, stream}) {
    const Bytes body = StoredBody(session, id);
    const size_t keyAt = id == db ? 8 : 9;
    ASSERT_EQ(body.size(), keyAt + 84);
    uint64_t storedId = 0;
    std::memcpy(&storedId, body.data(), 8);
    EXPECT_EQ(storedId, id);
    if (id == stream) {
      EXPECT_EQ(body[8], 2);
    }
    Bytes expected(84, 0);
    std::memcpy(expected.data(), c.sent.data(), c.sent.size());
    EXPECT_EQ(Bytes(body.begin() + keyAt, body.end()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, MoversBodyTest,
                         ::testing::Values(KeyCase{"", ""}, KeyCase{"GAINERS", "GAINERS"},
                                           KeyCase{kKey20, kKey20}, KeyCase{kKey25, kKey20}));

TEST(MoversBuilders, NothingIsBuiltWithoutTheApiOrAKey) {
  EXPECT_EQ(QVCreateMarketMoversDbRequest(1, "GAINERS", nullptr), 0u);
  EXPECT_EQ(QVCreateMarketMoversStreamRequest(1, "GAINERS", QVStreamRequestSubscribe, nullptr), 0u);
  ASSERT_TRUE(QVInitAPI());
  const uint64_t session = HandleFromSession(SessionAccess::Create(30000, qvtest::FastTiming()));
  EXPECT_EQ(QVCreateMarketMoversDbRequest(session, nullptr, nullptr), 0u);
  EXPECT_EQ(QVCreateMarketMoversStreamRequest(session, nullptr, QVStreamRequestSubscribe, nullptr),
            0u);
  EXPECT_EQ(SessionFromHandle(session)->GetRequests()->Size(), 0u);
  QVDestroySession(session);
  QVShutdownAPI();
}

// --- over the socket ---

class MoversTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    Reset();
    login_.SetPassword(u"pw");
    session_ = MakeSession();
    QVSetStreamUpdateCallback(session_, &OnUpdate);
    ASSERT_TRUE(Start(session_, server_.Port(), UsesQueue()));
    ASSERT_TRUE(Recorder().WaitForStatusCount(session_, 1));
    LogIn(session_, 1);
  }
  void TearDown() override {
    ApiTest::TearDown();
    Reset();
  }
  virtual bool UsesQueue() const { return false; }
  static qvtest::Recorder& Recorder() { return qvtest::Recorder::Get(); }

  // Logs in and waits for the answer (a successful one has re-sent the
  // subscriptions by then: that happens before the callback).
  void LogIn(uint64_t session, uint8_t result) {
    qvsim::LoginAnswer answer;
    answer.result = result;
    login_.SetAnswer(answer);
    const int before = g_logins;
    const uint64_t id = QVCreateLoginRequest(session, Q(u"u"), Q(u"pw"), &OnLogin);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(QVSendRequest(session, id, 30000, nullptr));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return g_logins > before; }, 10s));
  }
  // Sends a stream request and waits for its answer.
  void Stream(const std::string& key, QVStreamRequestType type) {
    const size_t before = Copy(g_stream).size();
    const uint64_t id = QVCreateMarketMoversStreamRequest(session_, key.c_str(), type, &OnStream);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    ASSERT_TRUE(WaitForCount(g_stream, before + 1));
  }
  uint32_t Count(const std::string& key) {
    return SessionOf(session_)->GetStreamSubscriptions()->GetMarketMoversCount(key);
  }
  bool TableEmpty() {
    return qvtest::WaitUntil([&] { return SessionOf(session_)->GetRequests()->Size() == 0; }, 10s);
  }
  std::vector<qvsim::MoversRequest> StreamRequests() {
    std::vector<qvsim::MoversRequest> out;
    for (const auto& r : movers_.Requests()) {
      if (r.type == qvsim::kMoversStreamRequestType) out.push_back(r);
    }
    return out;
  }

  qvsim::Server server_;
  qvsim::LoginService login_{server_};
  qvsim::MoversService movers_{server_};
  uint64_t session_ = 0;
};

TEST_F(MoversTest, DatabaseAnswerConvertsEveryEntry) {
  const uint64_t id = QVCreateMarketMoversDbRequest(session_, "GAINERS", &OnDb);
  ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
  ASSERT_TRUE(WaitForCount(g_db, 1));
  const DbAnswer a = Copy(g_db)[0];
  EXPECT_EQ(a.id, id);
  EXPECT_EQ(a.code, 1u);
  EXPECT_EQ(V(a.record->responseType), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.record->key)), "GAINERS");
  const qvsim::MoversTable table = movers_.Table("GAINERS");
  for (size_t i = 0; i < 30; ++i) ExpectEntry(table[i], a.record->items[i], 99);
  EXPECT_TRUE(TableEmpty());
}

TEST_F(MoversTest, FailedDatabaseAnswerKeepsTheKeyAndZeroEntries) {
  movers_.SetDbCode(2);
  const uint64_t id = QVCreateMarketMoversDbRequest(session_, "LOSERS", &OnDb);
  ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
  ASSERT_TRUE(WaitForCount(g_db, 1));
  const DbAnswer a = Copy(g_db)[0];
  EXPECT_EQ(a.code, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.record->key)), "LOSERS");
  const std::vector<uint8_t> zero(sizeof a.record->items, 0);
  EXPECT_EQ(std::memcmp(a.record->items, zero.data(), zero.size()), 0);
}

TEST_F(MoversTest, FullTextsFillAnUpdateButAlwaysEndInADatabaseAnswer) {
  qvsim::MoversTable table = qvsim::GenerateMoversTable("FULL", 3);
  table[0].text = std::string(100, 'x');
  table[1].text = std::string(99, 'y');
  movers_.SetScript(qvsim::kMoversDbRequestType, [&](const qvsim::MoversRequest& r) {
    qvsim::Reply reply;
    reply.type = qvsim::kMoversDbAnswerType;
    reply.body = qvsim::MoversDbBody(r.requestId, 1, r.key, table);
    return std::vector<qvsim::Reply>{reply};
  });
  const uint64_t id = QVCreateMarketMoversDbRequest(session_, "FULL", &OnDb);
  ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
  ASSERT_TRUE(WaitForCount(g_db, 1));
  const auto db = Copy(g_db)[0].record;
  ExpectEntry(table[0], db->items[0], 99);
  EXPECT_EQ(V(db->items[0].text[99]), 0);
  ExpectEntry(table[1], db->items[1], 99);

  ASSERT_TRUE(server_.SendFrame(qvtest::Connection(server_), qvsim::kMoversUpdateType,
                                qvsim::MoversUpdateBody("FULL", table, 1'700'000'000'123'456ULL)));
  ASSERT_TRUE(WaitForCount(g_updates, 1));
  const auto record = Copy(g_updates)[0].record;
  EXPECT_EQ(V(record->updateType), 4u);
  const auto* u = reinterpret_cast<const _QVMARKET_MOVERS_STREAM_UPDATE*>(record->member);
  for (size_t i = 0; i < 30; ++i) ExpectEntry(table[i], u->items[i], 100);
  EXPECT_EQ(V(u->items[0].text[99]), static_cast<QVWCHAR>('x'));
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(u->updateTime), 1'700'000'000'123'456ULL);
  // Nothing past the member is written.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record.get());
  for (size_t i = 4 + sizeof(_QVMARKET_MOVERS_STREAM_UPDATE); i < sizeof(_QVSTREAM_UPDATE); ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST_F(MoversTest, AScriptedShortAnswerLeavesItsRequestToTimeOut) {
  int answered = 0;
  movers_.SetScript(qvsim::kMoversDbRequestType, [&](const qvsim::MoversRequest& r) {
    qvsim::Reply reply;
    reply.type = qvsim::kMoversDbAnswerType;
    reply.body = qvsim::MoversDbBody(r.requestId, 1, r.key, qvsim::GenerateMoversTable(r.key, 1));
    if (answered++ == 0) reply.body.resize(2000);  // the first answer cut short
    return std::vector<qvsim::Reply>{reply};
  });
  const uint64_t first = QVCreateMarketMoversDbRequest(session_, "CUT", &OnDb);
  const uint64_t second = QVCreateMarketMoversDbRequest(session_, "WHOLE", &OnDb);
  ASSERT_TRUE(QVSendRequest(session_, first, 30000, nullptr));
  ASSERT_TRUE(QVSendRequest(session_, second, 30000, nullptr));
  // The answers arrive in order: once the second is handled, so is the first.
  ASSERT_TRUE(WaitForCount(g_db, 1));
  EXPECT_EQ(Copy(g_db)[0].id, second);
  Request pending;
  EXPECT_TRUE(SessionOf(session_)->GetRequests()->Get(first, pending));
}

TEST_F(MoversTest, StreamAnswersCountTheKeyAsTheWireCarriesIt) {
  Stream(kKey25, QVStreamRequestSubscribe);
  ASSERT_EQ(StreamRequests().size(), 1u);
  EXPECT_EQ(StreamRequests()[0].key, kKey20);
  EXPECT_TRUE(StreamRequests()[0].keyEnded);
  EXPECT_EQ(Count(kKey20), 1u);
  StreamAnswer a = Copy(g_stream)[0];
  EXPECT_EQ(a.code, 1u);
  EXPECT_TRUE(a.hasRecord);
  EXPECT_EQ(a.recordCode, 1u);

  // An unsubscription of a key that is not counted changes nothing.
  Stream("NOTCOUNTED", QVStreamRequestUnsubscribe);
  EXPECT_EQ(Count("NOTCOUNTED"), 0u);
  EXPECT_EQ(Count(kKey20), 1u);
  // A refused subscription reaches the callback without a record and is not
  // counted; types other than 1 and 2 count nothing.
  movers_.SetStreamCode(3);
  Stream("REFUSED", QVStreamRequestSubscribe);
  a = Copy(g_stream).back();
  EXPECT_EQ(a.code, 3u);
  EXPECT_FALSE(a.hasRecord);
  EXPECT_EQ(Count("REFUSED"), 0u);
  movers_.SetStreamCode(1);
  Stream("OTHER", QVStreamRequestSubscribeQuotesOnly);
  EXPECT_EQ(Count("OTHER"), 0u);
  // The 20-character form unsubscribes what the 25-character one subscribed.
  Stream(kKey20, QVStreamRequestUnsubscribe);
  EXPECT_EQ(Count(kKey20), 0u);
  EXPECT_TRUE(TableEmpty());
}

TEST_F(MoversTest, ALoginResendsEachKeyOnceAndItsAnswerCountsItOnce) {
  Stream("GAINERS", QVStreamRequestSubscribe);
  Stream("GAINERS", QVStreamRequestSubscribe);
  Stream("ACTIVE", QVStreamRequestSubscribe);
  EXPECT_EQ(Count("GAINERS"), 2u);
  // Hold the answers to the re-sent requests.
  movers_.SetScript(qvsim::kMoversStreamRequestType,
                    [](const qvsim::MoversRequest&) { return std::vector<qvsim::Reply>{}; });
  LogIn(session_, 1);
  ASSERT_TRUE(movers_.WaitForRequests(5, 10s));
  const auto requests = StreamRequests();
  ASSERT_EQ(requests.size(), 5u);
  // In ascending key order, once each, subscriptions, with no callback and
  // a 30-second time-out.
  EXPECT_EQ(requests[3].key, "ACTIVE");
  EXPECT_EQ(requests[4].key, "GAINERS");
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(requests[i].requestType, 1);
    EXPECT_TRUE(requests[i].wellFormed);
    Request stored;
    ASSERT_TRUE(SessionOf(session_)->GetRequests()->Get(requests[i].requestId, stored));
    EXPECT_EQ(stored.GetTimeout(), 30000u);
    EXPECT_EQ(stored.GetCallback(0), nullptr);
  }
  EXPECT_EQ(Count("GAINERS"), 0u);  // forgotten until the answers come

  const int connection = qvtest::Connection(server_);
  for (size_t i = 3; i < 5; ++i) {
    ASSERT_TRUE(server_.SendFrame(connection, qvsim::kMoversStreamAnswerType,
                                  qvsim::MoversStreamAnswerBody(requests[i].requestId, 1)));
  }
  ASSERT_TRUE(TableEmpty());
  EXPECT_EQ(Count("GAINERS"), 1u);
  EXPECT_EQ(Count("ACTIVE"), 1u);
  movers_.ClearScript(qvsim::kMoversStreamRequestType);
  Stream("GAINERS", QVStreamRequestUnsubscribe);
  EXPECT_EQ(Count("GAINERS"), 0u);
}

TEST_F(MoversTest, ARefusedResendIsNotCountedAndNotSentAgain) {
  Stream("GAINERS", QVStreamRequestSubscribe);
  movers_.SetStreamCode(3);
  LogIn(session_, 1);
  ASSERT_TRUE(movers_.WaitForRequests(2, 10s));
  ASSERT_TRUE(TableEmpty());
  EXPECT_EQ(Count("GAINERS"), 0u);

  // A failed login re-sends nothing; the next successful one has nothing
  // left to re-send. A database request sent after each login answer is
  // the next frame the server reads from this connection.
  movers_.SetStreamCode(1);
  LogIn(session_, 3);
  LogIn(session_, 1);
  const uint64_t marker = QVCreateMarketMoversDbRequest(session_, "MARKER", nullptr);
  ASSERT_TRUE(QVSendRequest(session_, marker, 30000, nullptr));
  ASSERT_TRUE(movers_.WaitForRequests(3, 10s));
  const auto requests = movers_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].requestId, marker);
}

TEST_F(MoversTest, ADropBeforeTheResentAnswersLosesNoKey) {
  Stream("GAINERS", QVStreamRequestSubscribe);
  Stream("ACTIVE", QVStreamRequestSubscribe);
  movers_.SetScript(qvsim::kMoversStreamRequestType,
                    [](const qvsim::MoversRequest&) { return std::vector<qvsim::Reply>{}; });
  LogIn(session_, 1);
  ASSERT_TRUE(movers_.WaitForRequests(4, 10s));
  EXPECT_EQ(SessionOf(session_)->GetStreamSubscriptions()->UnconfirmedCount(), 2u);

  // The connection drops before the re-sent subscriptions are answered.
  server_.Close(qvtest::Connection(server_));
  ASSERT_TRUE(Recorder().WaitForStatusCount(session_, 3));
  movers_.ClearScript(qvsim::kMoversStreamRequestType);
  // An unsubscription meanwhile takes its key out of what is re-sent.
  Stream("ACTIVE", QVStreamRequestUnsubscribe);
  LogIn(session_, 1);
  ASSERT_TRUE(TableEmpty());
  const auto requests = StreamRequests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[5].key, "GAINERS");
  EXPECT_EQ(requests[5].requestType, 1);
  EXPECT_EQ(requests[5].connection, qvtest::Connection(server_, 2));
  EXPECT_EQ(Count("GAINERS"), 1u);
  EXPECT_EQ(Count("ACTIVE"), 0u);
  EXPECT_EQ(SessionOf(session_)->GetStreamSubscriptions()->UnconfirmedCount(), 0u);
}

TEST_F(MoversTest, UpdatesReachTheCallbackAndTheListenersOfTheirKey) {
  MoversListener cut(session_, false);
  MoversListener other(session_, false);
  MoversListener all(session_, true);
  StreamListenerAccess::AddMarketMoversKey(cut, kKey25.c_str());
  StreamListenerAccess::AddMarketMoversKey(other, "LOSERS");
  Stream(kKey25, QVStreamRequestSubscribe);
  const int connection = qvtest::Connection(server_);
  ASSERT_TRUE(movers_.PushUpdate(connection, kKey20, 1'700'000'000'000'001ULL));
  ASSERT_TRUE(movers_.PushUpdate(connection, "GAINERS", 1'700'000'000'000'002ULL));
  ASSERT_TRUE(WaitForCount(g_updates, 2));
  // The callback hears an update before the listeners do, and they hear it
  // in the order they were made: once the last has both, all were offered
  // both.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return all.Count() == 2; }));
  EXPECT_EQ(cut.Keys(), std::vector<std::string>{kKey20});
  EXPECT_EQ(all.Keys(), (std::vector<std::string>{kKey20, "GAINERS"}));
  EXPECT_EQ(other.Count(), 0);
  const auto updates = Copy(g_updates);
  const auto* u =
      reinterpret_cast<const _QVMARKET_MOVERS_STREAM_UPDATE*>(updates[0].record->member);
  const qvsim::MoversTable table = movers_.Table(kKey20);
  for (size_t i = 0; i < 30; ++i) ExpectEntry(table[i], u->items[i], 100);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(u->updateTime), 1'700'000'000'000'001ULL);
}

TEST_F(MoversTest, ListenersHearTheUpdatesOfAnySession) {
  const uint64_t second = MakeSession();
  ASSERT_TRUE(Start(second, server_.Port()));
  ASSERT_TRUE(Recorder().WaitForStatusCount(second, 1));
  const int secondConnection = qvtest::Connection(server_, 2);
  MoversListener listener(session_, false);
  StreamListenerAccess::AddMarketMoversKey(listener, "GAINERS");
  ASSERT_TRUE(movers_.PushUpdate(secondConnection, "GAINERS", 1));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return listener.Count() == 1; }, 10s));
  // The first session's callback is not the second's.
  EXPECT_TRUE(Copy(g_updates).empty());
}

// The stream queue's thread is held inside a quote delivery while the
// movers and option calculation updates arrive: they are delivered on the
// network thread all the same.
class QueuedMoversTest : public MoversTest {
 protected:
  bool UsesQueue() const override { return true; }
};

std::mutex g_holdMutex;
std::condition_variable g_hold;
bool g_quoteHeld = false;
bool g_release = false;

void HoldingCallback(_QVSTREAM_UPDATE* r) {
  if (r->updateType == QVStreamUpdateTypeQuote) {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    g_quoteHeld = true;
    g_hold.notify_all();
    g_hold.wait_for(lock, 20s, [] { return g_release; });
    return;
  }
  OnUpdate(r);
}

TEST_F(QueuedMoversTest, MoversAndOptionCalcsBypassABusyQueue) {
  g_quoteHeld = false;
  g_release = false;
  QVSetStreamUpdateCallback(session_, &HoldingCallback);
  qvsim::QuoteService quotes(server_);
  _QVSYMBOL symbol{};
  symbol.symbol[0] = 'A';
  symbol.symbolType = 'S';
  symbol.exchange = 'Q';
  symbol.country = 'U';
  const uint64_t sub =
      QVCreateQuoteStreamRequest(session_, &symbol, 1, QVStreamRequestSubscribe, nullptr);
  ASSERT_TRUE(QVSendRequest(session_, sub, 30000, nullptr));
  ASSERT_TRUE(TableEmpty());
  Stream("GAINERS", QVStreamRequestSubscribe);
  const std::thread::id networkThread = Copy(g_stream)[0].thread;

  const int connection = qvtest::Connection(server_);
  qvsim::QuoteFields fields;
  fields.bidSize = 1;
  Sorvanta::LONG_SYMBOL wire{};
  Helpers::ConvertSymbol(symbol, wire);
  qvsim::WireSymbol ws;
  std::memcpy(ws.data(), &wire, sizeof wire);
  ASSERT_TRUE(quotes.PushQuote(connection, ws, 0x40, fields, 1));
  {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    ASSERT_TRUE(g_hold.wait_for(lock, 10s, [] { return g_quoteHeld; }));
  }
  ASSERT_TRUE(quotes.PushQuote(connection, ws, 0x40, fields, 2));
  ASSERT_TRUE(movers_.PushUpdate(connection, "GAINERS", 3));
  qvsim::OptionCalcs calcs;
  calcs.symbol = ws;
  ASSERT_TRUE(movers_.PushOptionCalcs(connection, calcs));
  const bool delivered = WaitForCount(g_updates, 2);
  {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_release = true;
    g_hold.notify_all();
  }
  ASSERT_TRUE(delivered);
  const auto updates = Copy(g_updates);
  EXPECT_EQ(V(updates[0].record->updateType), 4u);
  EXPECT_EQ(V(updates[1].record->updateType), 13u);
  for (const Update& u : updates) EXPECT_EQ(u.thread, networkThread);
}

// --- hostile bodies, handed to the handlers directly ---

class MoversHostileTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    Reset();
    session_ = MakeSession();
    QVSetStreamUpdateCallback(session_, &OnUpdate);
  }
  void TearDown() override {
    ApiTest::TearDown();
    Reset();
  }
  ServerConnection* C() { return SessionOf(session_)->GetServerConnection(); }
  bool Pending(uint64_t id) {
    Request r;
    return SessionOf(session_)->GetRequests()->Get(id, r);
  }
  uint64_t session_ = 0;
};

struct DbCase {
  const char* name;
  uint8_t code;
  size_t length;
  bool delivered;
};

TEST_F(MoversHostileTest, ShortDatabaseAnswersAreDroppedAndTheRequestLeftToTimeOut) {
  const DbCase cases[] = {
      {"no id", 1, 7, false},
      {"head cut", 2, 92, false},
      {"failure head only", 2, 93, true},
      {"success cut by a byte", 1, 4922, false},
      {"whole success", 1, 4923, true},
  };
  for (const DbCase& c : cases) {
    Reset();
    const uint64_t id = QVCreateMarketMoversDbRequest(session_, "K", &OnDb);
    Bytes body = qvsim::MoversDbBody(id, c.code, "K", qvsim::GenerateMoversTable("K", 1));
    body.resize(c.length);
    C()->HandleMarketMoversDbResponse(body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_EQ(Copy(g_db).size(), c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(Pending(id), !c.delivered) << c.name;
    QVCloseRequest(session_, id);
  }
}

TEST_F(MoversHostileTest, AnswersOfAnotherFamilyOrCutShortLeaveTheRequestAlone) {
  const uint64_t db = QVCreateMarketMoversDbRequest(session_, "K", &OnDb);
  const uint64_t stream =
      QVCreateMarketMoversStreamRequest(session_, "K", QVStreamRequestSubscribe, &OnStream);
  // A stream answer naming the database request, and the reverse.
  Bytes answer = qvsim::MoversStreamAnswerBody(db, 1);
  C()->HandleMarketMoversStreamResponse(answer.data(), static_cast<uint32_t>(answer.size()));
  Bytes dbAnswer = qvsim::MoversDbBody(stream, 1, "K", qvsim::GenerateMoversTable("K", 1));
  C()->HandleMarketMoversDbResponse(dbAnswer.data(), static_cast<uint32_t>(dbAnswer.size()));
  // A stream answer without its code.
  answer = qvsim::MoversStreamAnswerBody(stream, 1);
  C()->HandleMarketMoversStreamResponse(answer.data(), 9);
  C()->HandleMarketMoversStreamResponse(nullptr, 0);
  EXPECT_TRUE(Pending(db));
  EXPECT_TRUE(Pending(stream));
  EXPECT_TRUE(Copy(g_db).empty());
  EXPECT_TRUE(Copy(g_stream).empty());
  EXPECT_EQ(SessionOf(session_)->GetStreamSubscriptions()->GetMarketMoversCount("K"), 0u);
  // An answer whose request is gone is ignored.
  QVCloseRequest(session_, stream);
  C()->HandleMarketMoversStreamResponse(answer.data(), static_cast<uint32_t>(answer.size()));
  EXPECT_TRUE(Copy(g_stream).empty());
  EXPECT_EQ(SessionOf(session_)->GetStreamSubscriptions()->GetMarketMoversCount("K"), 0u);
}

TEST_F(MoversHostileTest, AnUpdateCutShortDeliversNothing) {
  MoversListener all(session_, true);
  Bytes body = qvsim::MoversUpdateBody("K", qvsim::GenerateMoversTable("K", 1), 5);
  for (const size_t length : {size_t{0}, size_t{20}, size_t{4857}}) {
    C()->HandleMarketMoversUpdate(length == 0 ? nullptr : body.data(),
                                  static_cast<uint32_t>(length));
  }
  EXPECT_TRUE(Copy(g_updates).empty());
  EXPECT_EQ(all.Count(), 0);
  // A longer body is read to its fixed length. A key field without a zero
  // byte is read as 20 characters.
  std::memcpy(body.data(), kKey20.data(), 20);
  body.push_back(0xAB);
  C()->HandleMarketMoversUpdate(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_EQ(Copy(g_updates).size(), 1u);
  EXPECT_EQ(all.Keys(), std::vector<std::string>{kKey20});
}

}  // namespace
