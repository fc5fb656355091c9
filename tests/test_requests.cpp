// The request table over real sockets: the per-type in-flight limit, held
// requests, time-outs on a clock the test moves, and the reset on connect.
#include <gtest/gtest.h>

#include <mutex>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Requests.h"
#include "streams/AlertsSubscriptions.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvtest::ManualClock;
using qvtest::Recorder;
using namespace std::chrono_literals;

std::mutex g_timeoutsMutex;
std::vector<uint64_t> g_timeouts;
uint64_t g_closeInside = 0;  // session whose time-out callback closes the request itself

void OnTimeout(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_timeoutsMutex);
  g_timeouts.push_back(id);
  if (g_closeInside != 0) {
    EXPECT_TRUE(QVCloseRequest(g_closeInside, id));
  }
}

std::vector<uint64_t> Timeouts() {
  std::lock_guard<std::mutex> lock(g_timeoutsMutex);
  return g_timeouts;
}

class RequestsTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_timeoutsMutex);
      g_timeouts.clear();
      g_closeInside = 0;
    }
    ManualClock::Set(10000);
    session_ = MakeSession(30000, qvtest::FastTiming(true));
    ASSERT_TRUE(Start(session_, server_.Port()));
    ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 1));
    conn_ = qvtest::Connection(server_);
  }
  Requests* Table() { return SessionFromHandle(session_)->GetRequests(); }
  // Stores a request of the given type whose body starts with its id.
  uint64_t Add(uint32_t type, Bytes extra = {}) {
    const uint64_t id = SessionFromHandle(session_)->NextRequestId();
    Bytes body = qvtest::U64Body(id);
    body.insert(body.end(), extra.begin(), extra.end());
    EXPECT_TRUE(Table()->Add(id, Request(type, id, body.data(), body.size(), nullptr, false)));
    return id;
  }
  std::vector<uint64_t> WrittenIds(uint16_t type) {
    std::vector<uint64_t> ids;
    for (const auto& f : server_.Frames(conn_)) {
      if (f.type == type && f.body.size() >= 8) {
        uint64_t id = 0;
        for (int i = 7; i >= 0; --i) id = (id << 8) | f.body[i];
        ids.push_back(id);
      }
    }
    return ids;
  }
  bool WaitWritten(uint16_t type, size_t n) {
    return qvtest::WaitUntil([&] { return WrittenIds(type).size() >= n; }, 3s);
  }

  qvsim::Server server_;
  uint64_t session_ = 0;
  int conn_ = 0;
};

TEST_F(RequestsTest, ThreeOfATypeGoOutAtOnceTheFourthWaitsForRoom) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Add(3));
  const uint64_t other = Add(5);
  for (uint64_t id : ids) EXPECT_TRUE(QVSendRequest(session_, id, 0, nullptr));
  EXPECT_TRUE(QVSendRequest(session_, other, 0, nullptr));  // another type is not held back
  ASSERT_TRUE(WaitWritten(3, 3));
  ASSERT_TRUE(WaitWritten(5, 1));
  std::this_thread::sleep_for(100ms);  // several send passes: still no room
  EXPECT_EQ(WrittenIds(3), (std::vector<uint64_t>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(Table()->InFlightCount(3), 3);

  EXPECT_TRUE(QVCloseRequest(session_, ids[1]));  // answered
  ASSERT_TRUE(WaitWritten(3, 4));
  EXPECT_EQ(WrittenIds(3).back(), ids[3]);
  EXPECT_EQ(Table()->InFlightCount(3), 3);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(WrittenIds(3).size(), 4u);  // written exactly once
}

TEST_F(RequestsTest, OnePassWritesOnlyTheOldestHeldRequestPerFreedSlot) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(Add(7));
  for (uint64_t id : ids) EXPECT_TRUE(QVSendRequest(session_, id, 0, nullptr));
  ASSERT_TRUE(WaitWritten(7, 3));
  EXPECT_TRUE(QVCloseRequest(session_, ids[0]));
  ASSERT_TRUE(WaitWritten(7, 4));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(WrittenIds(7), (std::vector<uint64_t>{ids[0], ids[1], ids[2], ids[3]}));
  // Closing a held request gives back nothing; the count stays right.
  EXPECT_TRUE(QVCloseRequest(session_, ids[7]));
  EXPECT_EQ(Table()->InFlightCount(7), 3);
}

TEST_F(RequestsTest, SendingAnIdTwiceNeitherCountsNorWritesItTwice) {
  const uint64_t a = Add(9);
  EXPECT_TRUE(QVSendRequest(session_, a, 0, nullptr));
  EXPECT_TRUE(QVSendRequest(session_, a, 0, nullptr));
  EXPECT_EQ(Table()->InFlightCount(9), 1);
  ASSERT_TRUE(WaitWritten(9, 1));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(WrittenIds(9).size(), 1u);
  EXPECT_TRUE(QVCloseRequest(session_, a));
  EXPECT_EQ(Table()->InFlightCount(9), 0);
  EXPECT_FALSE(QVCloseRequest(session_, a));
  EXPECT_FALSE(QVSendRequest(session_, a, 0, nullptr));      // closed
  EXPECT_FALSE(QVSendRequest(session_, 12345, 0, nullptr));  // never stored
}

TEST_F(RequestsTest, TimeOutComesOnceAndClosesTheRequest) {
  const uint64_t a = Add(3), never = Add(3), longOne = Add(3);
  EXPECT_TRUE(QVSendRequest(session_, a, 2000, &OnTimeout));
  EXPECT_TRUE(QVSendRequest(session_, never, 0, &OnTimeout));
  EXPECT_TRUE(QVSendRequest(session_, longOne, 0x80000000u, &OnTimeout));
  ManualClock::Advance(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Timeouts().empty());
  ManualClock::Advance(1);  // two whole seconds
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !Timeouts().empty(); }));
  ManualClock::Advance(100000);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Timeouts(), (std::vector<uint64_t>{a}));
  Request r;
  EXPECT_FALSE(Table()->Get(a, r));
  EXPECT_TRUE(Table()->Get(never, r));    // a time-out of 0 never expires
  EXPECT_TRUE(Table()->Get(longOne, r));  // 2^31 ms is not taken as negative
  EXPECT_EQ(Table()->InFlightCount(3), 2);
}

TEST_F(RequestsTest, HeldRequestsDoNotTimeOutAndTheirTimeCountsFromTheWrite) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Add(3));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(QVSendRequest(session_, ids[i], i == 3 ? 1000 : 0, &OnTimeout));
  }
  ManualClock::Advance(100);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Timeouts().empty());  // still held
  QVCloseRequest(session_, ids[0]);
  ASSERT_TRUE(WaitWritten(3, 4));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(Timeouts().empty());
  ManualClock::Advance(1);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Timeouts().size() == 1; }));
  EXPECT_EQ(Timeouts()[0], ids[3]);
}

TEST_F(RequestsTest, TimeOutCallbackThatClosesTheRequestItself) {
  g_closeInside = session_;
  const uint64_t a = Add(3);
  EXPECT_TRUE(QVSendRequest(session_, a, 1, &OnTimeout));
  ManualClock::Advance(1);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Timeouts().size() == 1; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Table()->Size() == 0; }));
  EXPECT_EQ(Table()->InFlightCount(3), 0);
}

TEST_F(RequestsTest, AConnectDropsPendingAndHeldRequestsWithoutCallbacks) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Add(3));
  for (uint64_t id : ids) EXPECT_TRUE(QVSendRequest(session_, id, 1000, &OnTimeout));
  const uint64_t unsent = Add(3);
  server_.Close(conn_);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 3));
  EXPECT_EQ(Table()->Size(), 0u);
  EXPECT_EQ(Table()->InFlightCount(3), 0);
  EXPECT_FALSE(QVSendRequest(session_, unsent, 0, nullptr));
  ManualClock::Advance(10);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Timeouts().empty());
}

TEST_F(RequestsTest, WriteFailureKeepsTheRequestCountedAndArmed) {
  QVShutdownSession(session_);  // the table goes on; writes now fail
  const uint64_t a = Add(3);
  EXPECT_FALSE(QVSendRequest(session_, a, 1000, &OnTimeout));
  EXPECT_EQ(Table()->InFlightCount(3), 1);
  ManualClock::Advance(1);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Timeouts().size() == 1; }));
  EXPECT_EQ(Table()->InFlightCount(3), 0);
}

// What the header tells an application whose server cannot be reached: each
// failed send holds a slot of its type, so the fourth is held and reported
// sent; the three time out, and the held one is written (failing) and
// armed only then.
TEST_F(RequestsTest, WhileUnconnectedTheFourthOfATypeIsHeldAndReportedSent) {
  QVShutdownSession(session_);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Add(3));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(QVSendRequest(session_, ids[i], 1000, &OnTimeout));
  EXPECT_TRUE(QVSendRequest(session_, ids[3], 1000, &OnTimeout));
  EXPECT_EQ(Table()->InFlightCount(3), 3);
  ManualClock::Advance(1);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Timeouts().size() == 3; }));
  EXPECT_EQ(Timeouts(), (std::vector<uint64_t>{ids[0], ids[1], ids[2]}));
  // The three closed, the held one written: its time-out runs from now.
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    Request held;
    return Table()->Size() == 1 && Table()->Get(ids[3], held) && !held.IsQueued();
  }));
  EXPECT_EQ(Table()->InFlightCount(3), 1);
  ManualClock::Advance(1);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Timeouts().size() == 4; }));
  EXPECT_EQ(Timeouts().back(), ids[3]);
  EXPECT_EQ(Table()->Size(), 0u);
}

TEST_F(RequestsTest, AlertSubscriptionMessagesUpdateTheStoredSubscriptions) {
  AlertsSubscriptions* alerts = SessionFromHandle(session_)->GetAlertsSubscriptions();
  auto alertBody = [](uint16_t command, uint16_t id) {
    return Bytes{static_cast<uint8_t>(command), 0, static_cast<uint8_t>(id),
                 static_cast<uint8_t>(id >> 8), 0xAA};
  };
  for (uint16_t id : {4, 5, 6})
    EXPECT_TRUE(QVSendRequest(session_, Add(302, alertBody(1, id)), 0, nullptr));
  EXPECT_EQ(alerts->Size(), 3u);
  // The fourth is held: the change applies all the same.
  EXPECT_TRUE(QVSendRequest(session_, Add(302, alertBody(2, 5)), 0, nullptr));
  EXPECT_FALSE(alerts->Has(5));
  EXPECT_TRUE(QVSendRequest(session_, Add(302, alertBody(9, 4)), 0, nullptr));  // unknown command
  EXPECT_EQ(alerts->Size(), 2u);
  EXPECT_TRUE(QVSendRequest(session_, Add(302, alertBody(3, 0xFFFF)), 0, nullptr));
  EXPECT_EQ(alerts->Size(), 0u);
}

// A peer that stops reading fills the socket: senders block in their write,
// but answers are still read and handled and the table stays usable.
TEST_F(RequestsTest, APeerSlowToReadDoesNotStallTheTable) {
  server_.PauseReading(conn_, true);
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    const Bytes big(1 << 20, 1);
    ServerConnection* c = SessionFromHandle(session_)->GetServerConnection();
    for (int i = 0; i < 64 && !writerDone.load(); ++i) {
      if (!c->Send(50, big.data(), static_cast<uint32_t>(big.size()), false)) break;
    }
    writerDone.store(true);
  });
  std::vector<uint64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Add(3));
  std::this_thread::sleep_for(100ms);
  // The table's lock is never held across a write: these return at once.
  EXPECT_TRUE(QVCloseRequest(session_, ids[5]));
  EXPECT_EQ(Table()->Size(), 5u);
  server_.SendFrame(conn_, 21, qvtest::U64Body(1700000000000000ull));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1));
  QVShutdownSession(session_);  // wakes the blocked writer
  writer.join();
  EXPECT_TRUE(writerDone.load());
}

}  // namespace
