// Sessions under faults and misuse: a stop while a connect goes unanswered,
// logins built on many threads, a destroy from a queued delivery that goes
// on working, handles that are not (or no longer) those of a session, and
// the API shut down while a session streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/LoginService.h"
#include "qvsim/QuoteService.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamQueue.h"
#include "streams/StreamSubscriptions.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using boost::asio::ip::tcp;
using qvsim::Bytes;
using qvtest::Recorder;
using namespace std::chrono_literals;

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

_QVSYMBOL Stock(const char* text) { return qvtest::Sym(text); }

qvsim::WireSymbol Wire(const char* text) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(Stock(text), l);
  qvsim::WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

// Runs f on a thread of its own; Wait tells whether it returned in time.
// The thread is joined in any case.
class Background {
 public:
  explicit Background(std::function<void()> f)
      : thread_([this, f] {
          f();
          std::lock_guard<std::mutex> lock(mutex_);
          done_ = true;
          cv_.notify_all();
        }) {}
  ~Background() { thread_.join(); }
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class SessionFaultsTest : public qvtest::ApiTest {};

// --- a stop while a connect goes unanswered ---

// A loopback listener whose accept queue is full: it accepts nothing, so
// the system drops every further connection attempt and a connect to it
// stays unanswered for the system's whole connect time-out (minutes).
class FullListener {
 public:
  FullListener() : acceptor_(io_), filler_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());  // takes the one place of the queue
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

enum class Stopper { kShutdown, kDestroy };

class UnansweredConnectTest : public qvtest::ApiTest,
                              public ::testing::WithParamInterface<Stopper> {};

TEST_P(UnansweredConnectTest, StopsAndDestroysWithoutWaitingForTheConnect) {
  FullListener listener;
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, listener.Port()));
  ServerConnection* connection = SessionOf(s)->GetServerConnection();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return ServerConnectionAccess::IsConnecting(*connection); }));
  {
    // Well under the connect time-out of the system; a stop that waited for
    // the connect would take minutes.
    Background stop([&] {
      if (GetParam() == Stopper::kShutdown) {
        QVShutdownSession(s);
      } else {
        Destroy(s);
      }
    });
    EXPECT_TRUE(stop.Wait(30s));
  }
  EXPECT_TRUE(Recorder::Get().StatusValues(s).empty());  // never connected
}

INSTANTIATE_TEST_SUITE_P(Stops, UnansweredConnectTest,
                         ::testing::Values(Stopper::kShutdown, Stopper::kDestroy));

// A resolution of the host name that does not end until the test lets it,
// as with a name server that does not answer.
std::mutex g_resolveMutex;
std::condition_variable g_resolveChanged;
int g_resolvePhase = 0;  // 1: a resolution is held; 2: it may go on

void HoldResolution() {
  std::unique_lock<std::mutex> lock(g_resolveMutex);
  g_resolvePhase = 1;
  g_resolveChanged.notify_all();
  g_resolveChanged.wait(lock, [] { return g_resolvePhase == 2; });
}

class HeldResolutionTest : public qvtest::ApiTest, public ::testing::WithParamInterface<Stopper> {};

TEST_P(HeldResolutionTest, StopsAndDestroysWithoutWaitingForTheResolution) {
  g_resolvePhase = 0;
  SessionTiming timing = qvtest::FastTiming();
  timing.beforeResolve = &HoldResolution;
  const uint64_t s = MakeSession(30000, timing);
  ASSERT_TRUE(Start(s, 1));
  {
    std::unique_lock<std::mutex> lock(g_resolveMutex);
    ASSERT_TRUE(g_resolveChanged.wait_for(lock, 5s, [] { return g_resolvePhase == 1; }));
  }
  bool returned;
  {
    Background stop([&] {
      if (GetParam() == Stopper::kShutdown) {
        QVShutdownSession(s);
      } else {
        Destroy(s);
      }
    });
    returned = stop.Wait(30s);
    {
      std::lock_guard<std::mutex> lock(g_resolveMutex);
      g_resolvePhase = 2;
    }
    g_resolveChanged.notify_all();
  }
  EXPECT_TRUE(returned);
  // The resolving thread, let go, is joined by the library; the API's
  // shutdown in the fixture waits for it.
  EXPECT_TRUE(Recorder::Get().StatusValues(s).empty());
}

INSTANTIATE_TEST_SUITE_P(Stops, HeldResolutionTest,
                         ::testing::Values(Stopper::kShutdown, Stopper::kDestroy));

// --- logins built on many threads ---

TEST_F(SessionFaultsTest, TheLastLoginBuiltOnAnyThreadIsTheOneWhoseKeyCounts) {
  const uint64_t s = MakeSession();
  Session* session = SessionOf(s);
  _QVGUID id{};
  ASSERT_TRUE(QVSetAPIUserId(s, &id));
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::vector<uint64_t>> built(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          built[t].push_back(QVCreateLoginRequest(s, Q(u"user"), Q(u"pw"), nullptr));
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::vector<uint64_t> ids;
  for (const auto& v : built) ids.insert(ids.end(), v.begin(), v.end());
  ASSERT_EQ(ids.size(), size_t{kThreads * kEach});
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));

  // The pending key is the one the last login built offers, whichever
  // thread built it: exactly one request holds it.
  const SessionKey pendingKey = session->GetPendingKey();
  const Bytes pending(pendingKey.data(), pendingKey.data() + pendingKey.size);
  std::vector<Bytes> offered;
  for (uint64_t requestId : ids) {
    ASSERT_NE(requestId, 0u);
    Request request;
    ASSERT_TRUE(session->GetRequests()->Get(requestId, request));
    const qvsim::LoginRequest decoded = qvsim::DecodeLoginRequest(request.GetBody(), u"pw");
    ASSERT_TRUE(decoded.credentialsOk);
    offered.push_back(decoded.offeredKey);
  }
  ASSERT_EQ(std::count(offered.begin(), offered.end(), pending), 1);

  // Success answers in any order: the initial key stays until the last
  // login's own answer puts its offered key in force, and later answers to
  // earlier logins change nothing.
  qvsim::LoginAnswer answer;
  answer.result = 1;
  bool lastAnswered = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    const Bytes body = qvsim::LoginAnswerBody(ids[i], answer);
    session->GetServerConnection()->HandleLoginResponse(body.data(),
                                                        static_cast<uint32_t>(body.size()));
    lastAnswered = lastAnswered || offered[i] == pending;
    const SessionKey key = session->GetKey();
    ASSERT_EQ(Bytes(key.data(), key.data() + key.size),
              lastAnswered ? pending : qvsim::InitialKey())
        << ids[i];
    ASSERT_EQ(SessionAccess::OwnKeyInForce(*session), lastAnswered) << ids[i];
  }
  EXPECT_EQ(session->GetRequests()->Size(), 0u);
}

TEST_F(SessionFaultsTest, AnOfferedKeyStaysWithItsRequestOnly) {
  const uint64_t s = MakeSession();
  Session* session = SessionOf(s);
  const uint64_t first = QVCreateLoginRequest(s, Q(u"u"), Q(u"pw"), nullptr);
  const uint64_t second = QVCreateLoginRequest(s, Q(u"u"), Q(u"pw"), nullptr);
  Requests* requests = session->GetRequests();
  // A copy of a request does not carry the key; the stored request gives it
  // once.
  Request copy;
  ASSERT_TRUE(requests->Get(first, copy));
  uint8_t key[16];
  EXPECT_FALSE(copy.Secret().Take(key, sizeof key));
  EXPECT_TRUE(requests->TakeSecret(first, key, sizeof key));
  EXPECT_FALSE(requests->TakeSecret(first, key, sizeof key));
  // A request that leaves the table takes its key along.
  ASSERT_TRUE(QVCloseRequest(s, second));
  EXPECT_FALSE(requests->TakeSecret(second, key, sizeof key));
}

// --- a destroy from a queued delivery that goes on working ---

std::atomic<uint64_t> g_victim{0};
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
int g_holdPhase = 0;  // 1: the callback destroyed its session; 2: it may return

void DestroyThenKeepWorking(_QVSTREAM_UPDATE* record) {
  const uint64_t handle = g_victim.exchange(0);
  if (handle == 0) return;
  QVDestroySession(handle);
  std::unique_lock<std::mutex> lock(g_holdMutex);
  g_holdPhase = 1;
  g_holdChanged.notify_all();
  g_holdChanged.wait(lock, [] { return g_holdPhase == 2; });
  // Still at work after the destroy: the record is the queue's.
  record->updateType = QVStreamUpdateTypeQuote;
}

TEST_F(SessionFaultsTest, DestroyFromAQueuedDeliveryWaitsUntilTheDeliveryEnds) {
  qvsim::Server server;
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server.Port(), true));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  ASSERT_TRUE(QVSetStreamUpdateCallback(s, &DestroyThenKeepWorking));
  g_holdPhase = 0;
  g_victim = s;
  const size_t live = LiveSessionCount();
  _QVSTREAM_UPDATE record{};
  record.updateType = QVStreamUpdateTypeQuote;
  SessionOf(s)->GetStreamQueue()->Push(&record);

  {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    ASSERT_TRUE(g_holdChanged.wait_for(lock, 5s, [] { return g_holdPhase == 1; }));
  }
  // Refused at once, but not freed while its queue's thread still delivers.
  EXPECT_EQ(SessionFromHandle(s), nullptr);
  EXPECT_FALSE(QVSetStreamUpdateCallback(s, nullptr));
  EXPECT_EQ(LiveSessionCount(), live);
  {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdPhase = 2;
  }
  g_holdChanged.notify_all();
  // The library finishes the destruction by itself once the callback returned.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return LiveSessionCount() == live - 1; }));
}

TEST_F(SessionFaultsTest, DeferredDestructionsEndBeforeTheApiDoes) {
  qvsim::Server server;
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server.Port(), true));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  ASSERT_TRUE(QVSetStreamUpdateCallback(s, &DestroyThenKeepWorking));
  g_holdPhase = 0;
  g_victim = s;
  const size_t live = LiveSessionCount();
  _QVSTREAM_UPDATE record{};
  SessionOf(s)->GetStreamQueue()->Push(&record);
  {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    ASSERT_TRUE(g_holdChanged.wait_for(lock, 5s, [] { return g_holdPhase == 1; }));
  }
  {
    Background shutdown([] { EXPECT_TRUE(QVShutdownAPI()); });
    {
      std::lock_guard<std::mutex> lock(g_holdMutex);
      g_holdPhase = 2;
    }
    g_holdChanged.notify_all();
    EXPECT_TRUE(shutdown.Wait(30s));
  }
  // QVShutdownAPI returned only after the session was gone.
  EXPECT_EQ(LiveSessionCount(), live - 1);
  ASSERT_TRUE(QVInitAPI());  // for the fixture's own shutdown
}

std::atomic<int> g_timeoutsSeen{0};
void DestroyOnTimeout(uint64_t) {
  g_timeoutsSeen.fetch_add(1);
  QVDestroySession(g_victim.exchange(0));
}

TEST_F(SessionFaultsTest, DestroyFromATimeOutCallbackOnTheTimeOutThread) {
  qvtest::ManualClock::Set(1000);
  const uint64_t s = MakeSession(30000, qvtest::FastTiming(true));
  const size_t live = LiveSessionCount();
  g_timeoutsSeen = 0;
  g_victim = s;
  const _QVSYMBOL symbol = Stock("MSFT");
  const uint64_t id =
      QVCreateBarHistoryDbRequest(s, symbol, QVBarHistoryType{}, 1, 10, false, nullptr);
  ASSERT_NE(id, 0u);
  QVSendRequest(s, id, 1000, &DestroyOnTimeout);  // not connected: it waits for its time-out
  qvtest::ManualClock::Advance(2);
  EXPECT_TRUE(qvtest::WaitUntil([&] { return LiveSessionCount() == live - 1; }));
  EXPECT_EQ(g_timeoutsSeen.load(), 1);
}

// --- handles that are not (or no longer) those of a session ---

void NoStatus(uint64_t, QVSessionStatusType) { ADD_FAILURE() << "status of a refused handle"; }

TEST_F(SessionFaultsTest, HandlesOfNoLiveSessionAreRefusedByEveryExport) {
  const uint64_t live = MakeSession();
  const uint64_t destroyed = QVCreateSession();
  ASSERT_NE(destroyed, 0u);
  QVDestroySession(destroyed);
  QVDestroySession(destroyed);  // a second destroy does nothing
  // The old form of a handle (the session's address) names no session.
  const uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(SessionOf(live)));
  const uint64_t madeUp = 0x00DEAD00BEEF0000ull;

  _QVSYMBOL symbol = Stock("MSFT");
  const _QVTIME time{};
  const QVColumnType column{};
  _QVGUID id{};
  id.bytes[0] = 9;
  uint32_t kind = 1;
  void* event[4] = {&kind, nullptr, nullptr, nullptr};
  for (const uint64_t h : {destroyed, address, madeUp, uint64_t{0}}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(QVInitSession(h, "127.0.0.1", "", 1, "", &NoStatus, false));
    EXPECT_FALSE(QVInitSession(h, "127.0.0.1", "", 1, "", &NoStatus, nullptr, 0u));
    QVShutdownSession(h);
    EXPECT_FALSE(QVSetAPIUserId(h, &id));
    EXPECT_FALSE(QVSetStreamUpdateCallback(h, nullptr));
    EXPECT_FALSE(QVSetServerTimeUpdateCallback(h, &Recorder::OnServerTime));
    EXPECT_FALSE(QVSetAdminMessageCallback(h, nullptr));
    EXPECT_FALSE(QVSetAlertUpdateCallback(h, nullptr));
    QVTradingSetTradeExecutionCallback(h, nullptr);
    EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(h, QVSessionTotalRecvedCountedMessages), 0u);
    EXPECT_EQ(QVGetSessionTotalRecvedByteCount(h), 0u);
    EXPECT_EQ(QVGetSessionQueuedStreamUpdates(h), 0u);
    EXPECT_EQ(QVCreateLoginRequest(h, Q(u"u"), Q(u"p"), nullptr), 0u);
    EXPECT_EQ(QVCreateQuoteStreamRequest(h, &symbol, 1, QVStreamRequestSubscribe, nullptr), 0u);
    EXPECT_EQ(QVCreateBarHistoryDbRequest(h, symbol, QVBarHistoryType{}, 1, 10, false, nullptr),
              0u);
    EXPECT_EQ(QVCreateTickHistoryDbRequest(h, symbol, true, true, time, time, nullptr), 0u);
    EXPECT_EQ(QVCreateSnapshotDbRequest(h, &symbol, 1, &column, 1, nullptr), 0u);
    EXPECT_EQ(QVCreateExchangeSessionsListRequest(h, symbol, time, time, nullptr), 0u);
    EXPECT_EQ(QVCreateTimezoneChangeRequest(h, "UTC", nullptr), 0u);
    EXPECT_EQ(QVCreateBookStreamRequest(h, symbol, QVStreamRequestSubscribe, nullptr), 0u);
    EXPECT_EQ(QVCreateBookSnapshotRequest(h, symbol, nullptr), 0u);
    EXPECT_EQ(QVCreateTradingAccountListRequest(h, nullptr), 0u);
    EXPECT_EQ(QVCreateAlertSubscriptionRequest(h, &symbol, 1, nullptr, 0, nullptr, 0,
                                               QVAlertSubscriptionType{}, 1, nullptr),
              0u);
    EXPECT_FALSE(QVSendRequest(h, 1, 1000, nullptr));
    EXPECT_FALSE(QVCloseRequest(h, 1));
    QVRedirectPumpMessage(h, 0, reinterpret_cast<uintptr_t>(event));
    QVDestroySession(h);
  }
  // Nothing reached the live session.
  Session* session = SessionOf(live);
  ASSERT_NE(session, nullptr);
  uint8_t stored[16];
  session->GetAPIUserId(stored);
  EXPECT_EQ(stored[0], 0);
  EXPECT_EQ(session->GetServerTimeUpdateCallback(), nullptr);
  EXPECT_EQ(session->NextRequestId(), 1u);
}

// --- the API shut down while a session streams ---

std::atomic<uint64_t> g_streamed{0};
void CountUpdate(_QVSTREAM_UPDATE*) { g_streamed.fetch_add(1); }

TEST_F(SessionFaultsTest, ShutdownOfTheApiWhileASessionStreams) {
  qvsim::Server server;
  qvsim::QuoteService quotes(server);
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int c = qvtest::Connection(server);
  g_streamed = 0;
  ASSERT_TRUE(QVSetStreamUpdateCallback(s, &CountUpdate));
  _QVSYMBOL symbol = Stock("MSFT");
  const uint64_t sub = QVCreateQuoteStreamRequest(s, &symbol, 1, QVStreamRequestSubscribe, nullptr);
  ASSERT_TRUE(QVSendRequest(s, sub, 30000, nullptr));
  Session* session = SessionOf(s);
  ASSERT_TRUE(
      qvtest::WaitUntil([&] { return session->GetStreamSubscriptions()->CacheCount() == 1; }));

  // A receive-all listener makes every update walk the listener registry.
  auto listener = std::make_unique<QuorvelStreamListener>(s, true);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    qvsim::QuoteFields fields;
    fields.bidSize = 1;
    uint64_t t = 1;
    while (!stop.load()) {
      if (!quotes.PushQuote(c, Wire("MSFT"), 0x40, fields, t++)) break;
    }
  });
  EXPECT_TRUE(qvtest::WaitUntil([] { return g_streamed.load() >= 50; }));
  listener.reset();  // listeners go before the API
  EXPECT_TRUE(QVShutdownAPI());
  // The session goes on reading meanwhile.
  const uint64_t bytes = session->GetServerConnection()->GetReceivedByteCount();
  EXPECT_TRUE(qvtest::WaitUntil(
      [&] { return session->GetServerConnection()->GetReceivedByteCount() > bytes + 1000; }));
  stop = true;
  pusher.join();
  // Sessions are destroyed while the API is initialised; the registries of
  // the first initialisation go with the last session.
  ASSERT_TRUE(QVInitAPI());
}

}  // namespace
