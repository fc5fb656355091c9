// The connection over real sockets against the simulated server: status
// sequences, reconnection, framing, counters, the watchdog and hostile
// frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "support/SessionWindow.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvtest::Recorder;
using namespace std::chrono_literals;

uint64_t MicrosOf(const _QVTIME& t) { return Helpers::QVTimeToEpochMicros(t); }

class ConnectionTest : public qvtest::ApiTest {
 protected:
  qvsim::Server server_;
};

TEST_F(ConnectionTest, ConnectReportsConnectedAndServerCloseReconnects) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3}));

  server_.Close(qvtest::Connection(server_));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 3));
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1, 3}));
  EXPECT_TRUE(server_.WaitForConnections(2, 5s));

  QVShutdownSession(s);
  // The last status of a connected session's shutdown is 1.
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1, 3, 1}));
}

TEST_F(ConnectionTest, RefusedConnectionsAreRetriedWithoutEvents) {
  server_.RefuseConnectionsFor(300ms);
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1, 5s));
  // Refused attempts were accepted and closed at once: each gives a 3 then a 1,
  // and the session ends connected.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Recorder::Get().StatusValues(s).back() == 3u; }));
  QVShutdownSession(s);
}

TEST_F(ConnectionTest, DisconnectNoticeEndsTheSessionForGood) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int first = qvtest::Connection(server_);
  // Two notices and a server time in one read: status 2 once, and nothing
  // behind the first notice is handed on.
  Bytes raw = server_.EncodeFrame(first, 22, {}, false);
  Bytes again = server_.EncodeFrame(first, 22, {}, false);
  Bytes time = server_.EncodeFrame(first, 21, qvtest::U64Body(1700000000123456ull), false);
  raw.insert(raw.end(), again.begin(), again.end());
  raw.insert(raw.end(), time.begin(), time.end());
  server_.SendRaw(first, raw);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 2));
  EXPECT_TRUE(server_.WaitForClose(first, 5s));

  // No reconnect, also not after a new start of the same session. The stop
  // joins the network thread, so the whole read has been handled by then.
  QVShutdownSession(s);
  EXPECT_TRUE(Recorder::Get().ServerTimes().empty());
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 2}));
  EXPECT_TRUE(QVInitSession(s, "127.0.0.1", "", server_.Port(), "", &Recorder::OnStatus, false));
  std::this_thread::sleep_for(200ms);
  QVShutdownSession(s);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 2}));
}

TEST_F(ConnectionTest, FramesSplitAtEveryByteAreHandledOnceInOrder) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int c = qvtest::Connection(server_);
  Bytes raw;
  std::vector<uint64_t> sent;
  for (uint64_t i = 1; i <= 4; ++i) {
    const uint64_t micros = 1700000000000000ull + i * 1000001ull;
    sent.push_back(micros);
    Bytes f = server_.EncodeFrame(c, 21, qvtest::U64Body(micros), false);
    raw.insert(raw.end(), f.begin(), f.end());
    Bytes counted = server_.EncodeFrame(c, 18, {1, 2, 3}, false);
    raw.insert(raw.end(), counted.begin(), counted.end());
  }
  // One byte per read, then all of it in one read.
  server_.SendRawSplit(c, raw, std::vector<size_t>(raw.size(), 1), 1ms);
  server_.SendRaw(c, raw);
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(8));
  std::this_thread::sleep_for(50ms);
  const auto times = Recorder::Get().ServerTimes();
  ASSERT_EQ(times.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(MicrosOf(times[i]), sent[i % 4]) << i;
  EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(s, QVSessionTotalRecvedCountedMessages), 8u);
  EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(s, QVSessionTotalRecvedQuoteUpdates), 0u);
  EXPECT_EQ(QVGetSessionTotalRecvedByteCount(s), 8u * (8 + 3));
  QVShutdownSession(s);
}

TEST_F(ConnectionTest, CountersStartAgainOnEachConnect) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  // Unknown and unhandled types are read and counted in the bytes only.
  for (uint16_t type : {0, 1, 3, 12, 19, 20, 23, 201, 305, 18}) {
    server_.SendFrame(qvtest::Connection(server_), type, Bytes(10, 7));
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return QVGetSessionTotalRecvedByteCount(s) == 100; }));
  EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(s, QVSessionTotalRecvedCountedMessages), 1u);
  server_.Close(qvtest::Connection(server_));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 3));
  EXPECT_EQ(QVGetSessionTotalRecvedByteCount(s), 0u);
  EXPECT_EQ(QVGetSessionTotalRecvedMsgCount(s, QVSessionTotalRecvedCountedMessages), 0u);
  QVShutdownSession(s);
}

TEST_F(ConnectionTest, AdminMessagesAndServerTimeReachTheirCallbacks) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int c = qvtest::Connection(server_);
  std::u16string full(2000, u'x');  // fills every unit, no terminator
  std::string text8(500, 'y');      // fills its field, no terminator
  server_.SendFrame(c, 200, qvtest::AdminBody(u"Hello \u00e9", "plain", true));
  server_.SendFrame(c, 200, qvtest::AdminBody(full, text8, false));
  server_.SendFrame(c, 21, qvtest::U64Body(0));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1));
  const auto admins = Recorder::Get().Admins();
  ASSERT_EQ(admins.size(), 2u);
  EXPECT_EQ(admins[0].text, QVWSTRING({'H', 'e', 'l', 'l', 'o', ' ', 0xe9}));
  EXPECT_EQ(admins[0].text8, "plain");
  EXPECT_TRUE(admins[0].flag);
  EXPECT_EQ(admins[1].text.size(), 2000u);
  EXPECT_EQ(admins[1].text8, text8);
  EXPECT_FALSE(admins[1].flag);
  const _QVTIME zero{};
  EXPECT_EQ(std::memcmp(&Recorder::Get().ServerTimes()[0], &zero, sizeof zero), 0);
  QVShutdownSession(s);
}

TEST_F(ConnectionTest, HostileFramesAreDroppedAndTheSessionGoesOn) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int c = qvtest::Connection(server_);
  Bytes key(16, 0x5c);
  // Short bodies of messages that have a layout, and a flagged frame while
  // the session has no key yet.
  server_.SendFrame(c, 21, {1, 2, 3, 4});
  server_.SendFrame(c, 21, {});
  server_.SendFrame(c, 200, Bytes(4500, 0x41));
  server_.SendRaw(c, qvsim::wire::Frame(21, Bytes(16, 0xAB), 1));
  server_.SendFrame(c, 21, qvtest::U64Body(1700000000000000ull));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1));
  EXPECT_TRUE(Recorder::Get().Admins().empty());

  // With a key: a payload whose prefix claims more than it holds, one not a
  // whole block, then a good enciphered frame.
  SessionFromHandle(s)->SetKey(key.data(), key.size());
  server_.SetKey(c, key);
  Bytes lying(4, 0);
  lying[0] = 200;  // prefix 200 > 4
  lying.resize(8, 0);
  server_.SendRaw(c, qvsim::wire::Frame(21, qvsim::wire::EncryptBlocks(key, lying.data(), 8), 1));
  server_.SendRaw(c, qvsim::wire::Frame(21, Bytes(5, 1), 1));
  server_.SendFrame(c, 21, qvtest::U64Body(1700000000000001ull), true);
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(2));
  EXPECT_EQ(MicrosOf(Recorder::Get().ServerTimes()[1]), 1700000000000001ull);
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3}));

  // A header announcing more than 1 GiB breaks the stream: disconnect,
  // then reconnect.
  Bytes huge = {21, 0, 0x01, 0x00, 0x00, 0x40, 0};  // 0x40000001 bytes
  server_.SendRaw(c, huge);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 3));
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1, 3}));
  QVShutdownSession(s);
}

TEST_F(ConnectionTest, EnciphersOutgoingFramesWithTheSessionKey) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int c = qvtest::Connection(server_);
  const Bytes key(16, 0x33);
  server_.SetKey(c, key);
  SessionFromHandle(s)->SetKey(key.data(), key.size());
  ServerConnection* conn = SessionFromHandle(s)->GetServerConnection();
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(conn->Send(77, data, 5, true));
  EXPECT_TRUE(conn->Send(78, data, 5, false));
  EXPECT_TRUE(conn->Send(79, nullptr, 0, false));
  ASSERT_TRUE(server_.WaitForFrames(c, 3, 5s));
  const auto frames = server_.Frames(c);
  EXPECT_EQ(frames[0].type, 77);
  EXPECT_EQ(frames[0].flags, 1);
  EXPECT_EQ(frames[0].wireLength, 16u);
  EXPECT_EQ(frames[0].body, Bytes(data, data + 5));
  EXPECT_EQ(frames[1].flags, 0);
  EXPECT_EQ(frames[1].wireLength, 5u);
  EXPECT_EQ(frames[2].wireLength, 0u);
  QVShutdownSession(s);
  EXPECT_FALSE(conn->Send(80, data, 5, false));  // not connected
}

TEST_F(ConnectionTest, ConcurrentSendersNeverInterleave) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int c = qvtest::Connection(server_);
  ServerConnection* conn = SessionFromHandle(s)->GetServerConnection();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Bytes body(3000 + t, static_cast<uint8_t>(t));
      for (int i = 0; i < kEach; ++i)
        conn->Send(static_cast<uint16_t>(100 + t), body.data(), static_cast<uint32_t>(body.size()),
                   false);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(server_.WaitForFrames(c, kThreads * kEach, 10s));
  for (const auto& f : server_.Frames(c)) {
    const int t = f.type - 100;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(f.body, Bytes(3000 + t, static_cast<uint8_t>(t)));
  }
  QVShutdownSession(s);
}

// The watchdog, on a clock the test moves: a check comes once per time-out
// period of steps (30 steps of 10 ms here) and closes the connection only
// when more than 30 whole seconds have passed since the last message.
TEST_F(ConnectionTest, WatchdogClosesOnlyAfterMoreThanThePeriodOfSilence) {
  qvtest::ManualClock::Set(5000);
  const uint64_t s = MakeSession(30000, qvtest::FastTiming(true));
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  // Nothing received yet: never closed, however late.
  qvtest::ManualClock::Advance(1000);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Recorder::Get().StatusValues(s).size(), 1u);

  server_.SendFrame(qvtest::Connection(server_), 18, {});
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    return QVGetSessionTotalRecvedMsgCount(s, QVSessionTotalRecvedCountedMessages) == 1;
  }));
  qvtest::ManualClock::Advance(30);  // exactly 30 s: not yet
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Recorder::Get().StatusValues(s).size(), 1u);
  qvtest::ManualClock::Advance(1);  // 31 s
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 3, 5s));
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1, 3}));
  QVShutdownSession(s);
}

TEST_F(ConnectionTest, ShutdownWhileUnconnectedReportsNothing) {
  const uint64_t s = MakeSession();
  const uint16_t port = server_.Port();
  server_.Stop();
  ASSERT_TRUE(QVInitSession(s, "127.0.0.1", "", port, "", &Recorder::OnStatus, false));
  std::this_thread::sleep_for(100ms);
  QVShutdownSession(s);
  EXPECT_TRUE(Recorder::Get().StatusValues(s).empty());
}

// A port is 16 bits: a larger number is refused by both forms before the
// session changes, instead of being cut to the server's port below it.
TEST_F(ConnectionTest, PortAboveSixteenBitsIsRefusedBeforeAnythingStarts) {
  const uint64_t s = MakeSession();
  Session* session = SessionOf(s);
  qvtest::SessionWindow w;
  w.SetSession(s);
  const uint32_t wrapsToServer = uint32_t{server_.Port()} + 0x10000u;
  for (const uint32_t port : {wrapsToServer, uint32_t{0x10000}, uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(
        QVInitSession(s, "127.0.0.1", "", port, "Europe/Paris", &Recorder::OnStatus, false));
    EXPECT_FALSE(QVInitSession(s, "127.0.0.1", "", port, "Europe/Paris", &Recorder::OnStatus,
                               w.Window(), qvtest::kSessionMessage));
    EXPECT_EQ(session->GetWindow(), nullptr);
    EXPECT_EQ(session->GetTimeZone(), "");
    EXPECT_EQ(session->GetStatusCallback(), nullptr);
  }
  // Nothing was started: the session starts on its right port as new, and
  // the server saw that one connection only.
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  QVShutdownSession(s);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1}));
}

TEST_F(ConnectionTest, UnresolvableHostIsRetriedUntilShutdown) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(QVInitSession(s, "host.invalid", "", 1, "", &Recorder::OnStatus, false));
  std::this_thread::sleep_for(100ms);
  QVShutdownSession(s);
  EXPECT_TRUE(Recorder::Get().StatusValues(s).empty());
}

// Stopping or destroying a session from inside its own callback returns
// without joining the calling thread, and leaves nothing behind.
TEST_F(ConnectionTest, ShutdownAndDestroyFromInsideACallback) {
  const uint64_t a = MakeSession();
  const uint64_t b = MakeSession();
  std::atomic<int> done{0};
  Recorder::Get().SetStatusHook([&](uint64_t session, uint32_t status) {
    if (status != 3) return;
    if (session == a) QVShutdownSession(a);
    if (session == b) {
      sessions_.erase(std::find(sessions_.begin(), sessions_.end(), b));
      QVDestroySession(b);
    }
    ++done;
  });
  ASSERT_TRUE(Start(a, server_.Port()));
  ASSERT_TRUE(Start(b, server_.Port()));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return done.load() == 2; }));
  // Both connections end, and the stopped one reports it.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !server_.IsOpen(1) && !server_.IsOpen(2); }));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(a, 2));
  EXPECT_EQ(Recorder::Get().StatusValues(a), (std::vector<uint32_t>{3, 1}));
  // A stopped session can be started again.
  Recorder::Get().SetStatusHook(nullptr);
  ASSERT_TRUE(Start(a, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(a, 3));
  QVShutdownSession(a);
  EXPECT_TRUE(qvtest::WaitUntil([&] { return server_.ConnectionCount() == 3; }));
}

TEST_F(ConnectionTest, DestroyingARunningSessionStopsItFirst) {
  const uint64_t s = MakeSession();
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  const int c = qvtest::Connection(server_);
  Destroy(s);
  EXPECT_TRUE(server_.WaitForClose(c, 5s));
}

}  // namespace

namespace {

// Where a shutdown does not wake a blocked read (Windows), the socket is read
// and written in short polls: the same sequences hold.
TEST_F(ConnectionTest, PolledSocketsBehaveAlike) {
  SessionTiming timing = qvtest::FastTiming();
  timing.socketPollMs = 20;
  const uint64_t s = MakeSession(30000, timing);
  ASSERT_TRUE(Start(s, server_.Port()));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
  int c = qvtest::Connection(server_);
  const Bytes raw = server_.EncodeFrame(c, 21, qvtest::U64Body(1700000000000000ull), false);
  server_.SendRawSplit(c, raw, std::vector<size_t>(raw.size(), 1), 1ms);
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1));

  // A big frame goes out whole through the polling writes.
  ServerConnection* conn = SessionFromHandle(s)->GetServerConnection();
  const Bytes big(3 << 20, 0x5A);
  EXPECT_TRUE(conn->Send(60, big.data(), static_cast<uint32_t>(big.size()), false));
  ASSERT_TRUE(server_.WaitForFrames(c, 1, 10s));
  EXPECT_EQ(server_.Frames(c)[0].body, big);

  server_.Close(c);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 3));
  c = qvtest::Connection(server_, 2);
  // A writer stuck on a peer that does not read is released by the stop.
  server_.PauseReading(c, true);
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i) {
      if (!conn->Send(61, big.data(), static_cast<uint32_t>(big.size()), false)) break;
    }
  });
  std::this_thread::sleep_for(100ms);
  QVShutdownSession(s);
  writer.join();
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1, 3, 1}));
}

}  // namespace

namespace {

// The frame cap and the receive buffer, without a socket: the bytes as the
// network thread hands them on after its reads.
class ReceiveBufferTest : public qvtest::ApiTest {
 protected:
  ServerConnection* Conn() { return SessionFromHandle(MakeSession())->GetServerConnection(); }
  static Bytes Header(uint16_t type, uint32_t length) {
    Bytes h;
    qvsim::wire::PutU16(h, type);
    qvsim::wire::PutU32(h, length);
    h.push_back(0);
    return h;
  }
};

TEST_F(ReceiveBufferTest, TheRoomFollowsTheBytesThatArriveNotTheHeader) {
  ServerConnection* conn = Conn();
  // A header announcing 1 GiB, the largest body admitted, and a few bytes
  // of it: the stream goes on, and the buffer holds no more than arrived.
  Bytes start = Header(4, kMaxFrameBody);
  start.resize(start.size() + 1000, 0xAB);
  EXPECT_TRUE(ServerConnectionAccess::ProcessReceived(*conn, start.data(), start.size()));
  EXPECT_LT(ServerConnectionAccess::ReceiveBufferCapacity(*conn), size_t{1} << 20);
  const Bytes more(32000, 0xCD);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(ServerConnectionAccess::ProcessReceived(*conn, more.data(), more.size()));
  EXPECT_LT(ServerConnectionAccess::ReceiveBufferCapacity(*conn), size_t{1} << 20);
  ServerConnectionAccess::ResetReceiveBuffer(*conn);
  // One byte more than the cap breaks the stream at once.
  const Bytes over = Header(4, kMaxFrameBody + 1);
  EXPECT_FALSE(ServerConnectionAccess::ProcessReceived(*conn, over.data(), over.size()));
}

TEST_F(ReceiveBufferTest, AHugeFramesRoomIsGivenBackOnceItIsHandled) {
  ServerConnection* conn = Conn();
  // A frame of an unknown type (ignored by the dispatch) larger than the
  // room kept, in read-sized pieces, then a small frame.
  const uint32_t length = static_cast<uint32_t>(kKeptReceiveBuffer + 1000);
  Bytes frame = Header(3, length);
  frame.resize(frame.size() + length, 0x5A);
  const Bytes small = Header(3, 10);
  frame.insert(frame.end(), small.begin(), small.end());
  frame.resize(frame.size() + 10, 0);
  size_t largest = 0;
  for (size_t at = 0; at < frame.size(); at += 32000) {
    const size_t n = std::min<size_t>(32000, frame.size() - at);
    ASSERT_TRUE(ServerConnectionAccess::ProcessReceived(*conn, frame.data() + at, n));
    largest = std::max(largest, ServerConnectionAccess::ReceiveBufferCapacity(*conn));
  }
  EXPECT_GT(largest, kKeptReceiveBuffer);
  EXPECT_LE(ServerConnectionAccess::ReceiveBufferCapacity(*conn), kKeptReceiveBuffer);
}

}  // namespace
