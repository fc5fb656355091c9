// The API's lifecycle and what every export does while it is not initialised.
#include <gtest/gtest.h>

#include <memory>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "net/PumpEvent.h"
#include "net/ServerConnection.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

TEST(ApiLifecycle, InitAndShutdownPairUp) {
  EXPECT_FALSE(QVShutdownAPI());  // never initialised
  EXPECT_EQ(QVGetAPIVersion(), 6u);
  ASSERT_TRUE(QVInitAPI());
  EXPECT_FALSE(QVInitAPI());  // already initialised
  EXPECT_TRUE(QVShutdownAPI());
  EXPECT_FALSE(QVShutdownAPI());
  ASSERT_TRUE(QVInitAPI());  // again after a shutdown
  const uint64_t s = QVCreateSession();
  EXPECT_NE(s, 0u);
  QVDestroySession(s);
  EXPECT_TRUE(QVShutdownAPI());
  EXPECT_EQ(QVGetAPIVersion(), 6u);
}

TEST(ApiLifecycle, ExportsDoNothingWhileNotInitialised) {
  EXPECT_EQ(QVCreateSession(), 0u);
  QVDestroySession(0);  // ignored

  // A session made before the API (by hand) is not touched by the exports.
  auto* session = SessionAccess::Create(30000, qvtest::FastTiming());
  const uint64_t h = HandleFromSession(session);
  _QVGUID id{};
  id.bytes[0] = 0x42;
  EXPECT_TRUE(QVSetAPIUserId(h, &id));  // stores as well
  uint8_t stored[16];
  session->GetAPIUserId(stored);
  EXPECT_EQ(stored[0], 0x42);

  EXPECT_FALSE(QVInitSession(h, "127.0.0.1", "", 1, "", nullptr, false));
  EXPECT_FALSE(QVInitSession(h, "127.0.0.1", "", 1, "", nullptr, nullptr, 0u));
  EXPECT_FALSE(QVSetStreamUpdateCallback(h, nullptr));
  EXPECT_FALSE(QVSetServerTimeUpdateCallback(h, &qvtest::Recorder::OnServerTime));
  EXPECT_FALSE(QVSetAdminMessageCallback(h, nullptr));
  EXPECT_FALSE(QVSetAlertUpdateCallback(h, nullptr));
  QVTradingSetTradeExecutionCallback(h, nullptr);
  EXPECT_EQ(session->GetServerTimeUpdateCallback(), nullptr);
  EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(h, QVSessionTotalRecvedCountedMessages), 0u);
  EXPECT_EQ(QVGetSessionTotalRecvedByteCount(h), 0u);
  EXPECT_EQ(QVGetSessionQueuedStreamUpdates(h), 0u);

  const uint8_t body[8] = {1};
  session->GetRequests()->Add(1, Request(3, 1, body, sizeof body, nullptr, false));
  EXPECT_FALSE(QVSendRequest(h, 1, 1000, nullptr));
  EXPECT_FALSE(QVCloseRequest(h, 1));
  EXPECT_EQ(session->GetRequests()->Size(), 1u);

  // An event handed in now is dropped: the connected event does not empty
  // the request table.
  uint32_t kind = 1;
  PumpEvent event;
  event.entries[0] = &kind;
  QVRedirectPumpMessage(h, 0, reinterpret_cast<uintptr_t>(&event));
  EXPECT_EQ(session->GetRequests()->Size(), 1u);
  delete session;
}

TEST(ApiLifecycle, CounterClassOutsideTheThreeGivesZero) {
  ASSERT_TRUE(QVInitAPI());
  const uint64_t s = QVCreateSession();
  ServerConnectionAccess::CountReceivedMessage(*SessionFromHandle(s)->GetServerConnection(), 2);
  EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(s, QVSessionTotalRecvedCountedMessages), 1u);
  EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(s, static_cast<QVSessionTotalRecvedMsgType>(3)), 0u);
  EXPECT_EQ(
      QVGetSessionTotalRecvedMsgCount(s, static_cast<QVSessionTotalRecvedMsgType>(0xFFFFFFFFu)),
      0u);
  QVDestroySession(s);
  QVShutdownAPI();
}

TEST(ApiLifecycle, InitSessionStoresTheTimeZoneAndKeepsTheWindow) {
  ASSERT_TRUE(QVInitAPI());
  const uint64_t s = QVCreateSession();
  Session* session = SessionFromHandle(s);
  // Port 1 on loopback refuses: the session keeps trying, nothing connects.
  EXPECT_TRUE(QVInitSession(s, "127.0.0.1", "backup.invalid", 1, nullptr, nullptr, false));
  EXPECT_EQ(session->GetTimeZone(), "");
  QVShutdownSession(s);
  EXPECT_TRUE(QVInitSession(s, "127.0.0.1", "", 1, "Europe/Paris", nullptr, false));
  EXPECT_EQ(session->GetTimeZone(), "Europe/Paris");
  QVShutdownSession(s);
  QVDestroySession(s);
  QVShutdownAPI();
}

TEST(ApiLifecycle, RequestIdsAreUniqueAcrossThreads) {
  std::unique_ptr<Session> owned(SessionAccess::Create(30000, qvtest::FastTiming()));
  Session& session = *owned;
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(session.NextRequestId());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

}  // namespace
