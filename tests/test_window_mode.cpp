// Window mode: every event reaches the application through its window, and
// the callbacks run on the window's thread.
#include <gtest/gtest.h>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Requests.h"
#include "support/SessionWindow.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using qvtest::Recorder;
using namespace std::chrono_literals;

using qvtest::kSessionMessage;
using qvtest::SessionWindow;

class WindowModeTest : public qvtest::ApiTest {
 protected:
  uint64_t StartInWindow(SessionWindow& w, const std::function<void(uint64_t)>& before = {}) {
    const uint64_t s = MakeSession();
    w.SetSession(s);
    if (before) before(s);
    QVSetServerTimeUpdateCallback(s, &Recorder::OnServerTime);
    EXPECT_TRUE(QVInitSession(s, "127.0.0.1", "", server_.Port(), "", &Recorder::OnStatus,
                              w.Window(), kSessionMessage));
    return s;
  }
  qvsim::Server server_;
};

TEST_F(WindowModeTest, ConnectAndMessagesAreDeliveredOnTheWindowThread) {
  SessionWindow w;
  // A request stored before the connection is dropped by the connect.
  const uint64_t s = StartInWindow(w, [](uint64_t session) {
    const uint8_t body[8] = {};
    SessionFromHandle(session)->GetRequests()->Add(999, Request(3, 999, body, 8, nullptr, false));
  });
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const auto st = Recorder::Get().Statuses();
  EXPECT_EQ(st[0].status, 3u);
  EXPECT_EQ(st[0].thread, w.ThreadId());
  EXPECT_EQ(SessionFromHandle(s)->GetRequests()->Size(), 0u);

  server_.SendFrame(qvtest::Connection(server_), 21, qvtest::U64Body(1));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1));
  QVShutdownSession(s);
  const auto all = Recorder::Get().Statuses();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].status, 1u);
  EXPECT_EQ(all[1].thread, w.ThreadId());
}

TEST_F(WindowModeTest, DisconnectNoticeReportsStatusTwoNestedInItsHandling) {
  SessionWindow w;
  const uint64_t s = StartInWindow(w);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  server_.SendFrame(qvtest::Connection(server_), 22, {});
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 2));
  const auto st = Recorder::Get().Statuses();
  EXPECT_EQ(st[1].status, 2u);
  EXPECT_EQ(st[1].thread, w.ThreadId());
  EXPECT_EQ(st[0].depth, 1);
  EXPECT_EQ(st[1].depth, 2);  // inside the handling of message 22
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  QVShutdownSession(s);
}

TEST_F(WindowModeTest, ShutdownAndDestroyOnTheWindowThreadDoNotDeadlock) {
  SessionWindow w;
  const uint64_t s = StartInWindow(w);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  // The network thread is blocked reading; stopping it raises one last event
  // that only the window thread can handle.
  w.Invoke([&] { QVShutdownSession(s); });
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1}));

  // Started again with the other form: the stored window is still used.
  ASSERT_TRUE(QVInitSession(s, "127.0.0.1", "", server_.Port(), "", &Recorder::OnStatus, false));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 3));
  EXPECT_EQ(Recorder::Get().Statuses()[2].thread, w.ThreadId());
  // Destroying a running session on the window thread stops it first.
  w.Invoke([&] { Destroy(s); });
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1, 3, 1}));
}

TEST_F(WindowModeTest, ShutdownFromInsideTheStatusCallbackOnTheWindowThread) {
  SessionWindow w;
  Recorder::Get().SetStatusHook([](uint64_t session, uint32_t status) {
    if (status == 3) QVShutdownSession(session);
  });
  const uint64_t s = StartInWindow(w);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 2));
  ASSERT_TRUE(server_.WaitForClose(qvtest::Connection(server_), 5s));
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1}));
  Recorder::Get().SetStatusHook(nullptr);
  w.Invoke([&] { Destroy(s); });
}

TEST_F(WindowModeTest, AWindowThatDoesNotRouteGetsEveryEventButNothingHappens) {
  SessionWindow w(false);
  const uint64_t s = StartInWindow(w);
  const uint8_t body[8] = {};
  SessionFromHandle(s)->GetRequests()->Add(5, Request(3, 5, body, 8, nullptr, false));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return w.Received() >= 1; }));
  server_.SendFrame(qvtest::Connection(server_), 21, qvtest::U64Body(1));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return w.Received() >= 2; }));
  EXPECT_TRUE(Recorder::Get().Statuses().empty());
  EXPECT_TRUE(Recorder::Get().ServerTimes().empty());
  EXPECT_EQ(SessionFromHandle(s)->GetRequests()->Size(), 1u);  // never reset
  QVShutdownSession(s);
}

}  // namespace
