// The stream queue: its own delivery thread, order, the records it drops on
// stop, clear and disconnection, and the kinds that never go through it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/QuoteService.h"
#include "streams/StreamQueue.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using namespace std::chrono_literals;

struct Delivered {
  uint32_t type;
  uint32_t tag;
  std::thread::id thread;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Delivered> g_delivered;
bool g_block = false;  // while set, the callback waits (after recording)

void OnUpdate(_QVSTREAM_UPDATE* r) {
  uint32_t tag;
  std::memcpy(&tag, r->member + 200, sizeof tag);
  std::unique_lock<std::mutex> lock(g_mutex);
  g_delivered.push_back(Delivered{r->updateType, tag, std::this_thread::get_id()});
  g_changed.notify_all();
  g_changed.wait(lock, [] { return !g_block; });
}

std::vector<Delivered> DeliveredSoFar() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_delivered;
}
void SetBlock(bool block) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_block = block;
  g_changed.notify_all();
}

_QVSTREAM_UPDATE Tagged(uint32_t type, uint32_t tag) {
  _QVSTREAM_UPDATE r;
  std::memset(&r, 0, sizeof r);
  r.updateType = static_cast<QVStreamUpdateType>(type);
  std::memcpy(r.member + 200, &tag, sizeof tag);
  return r;
}

class StreamQueueTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_delivered.clear();
    g_block = false;
  }
  void TearDown() override {
    SetBlock(false);
    ApiTest::TearDown();
  }
};

TEST_F(StreamQueueTest, StartStopAndInOrderDeliveryOnItsOwnThread) {
  Session* session = SessionOf(MakeSession());
  session->SetStreamUpdateCallback(&OnUpdate);
  StreamQueue& q = *session->GetStreamQueue();
  EXPECT_FALSE(q.Stop());
  for (uint32_t i = 0; i < 3; ++i) {
    _QVSTREAM_UPDATE r = Tagged(2, i);
    q.Push(&r);
  }
  EXPECT_EQ(q.Size(), 3u);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  ASSERT_TRUE(q.Start());
  EXPECT_FALSE(q.Start());
  for (uint32_t i = 0; i < 1000; ++i) {
    _QVSTREAM_UPDATE r = Tagged(i % 2 + 1, i);
    q.Push(&r);
  }
  ASSERT_TRUE(qvtest::WaitUntil([] { return DeliveredSoFar().size() == 1000; }));
  const auto d = DeliveredSoFar();
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(d[i].tag, i);
    ASSERT_EQ(d[i].type, i % 2 + 1);
    ASSERT_EQ(d[i].thread, d[0].thread);
  }
  EXPECT_NE(d[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(q.Stop());
  EXPECT_FALSE(q.Stop());
}

std::vector<std::vector<uint8_t>> g_whole;  // every byte of each delivered record
void OnWholeRecord(_QVSTREAM_UPDATE* r) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_whole.emplace_back(bytes, bytes + sizeof *r);
  g_changed.notify_all();
}

// Records that name how much of them is used and whole records, queued
// while stopped (past the ring's first size) and while running: each is
// delivered byte for byte as pushed, whatever the record before it held.
TEST_F(StreamQueueTest, ShortAndWholeRecordsArriveByteForByteInOrder) {
  Session* session = SessionOf(MakeSession());
  session->SetStreamUpdateCallback(&OnWholeRecord);
  StreamQueue& q = *session->GetStreamQueue();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_whole.clear();
  }
  std::vector<std::vector<uint8_t>> pushed;
  auto push = [&](uint32_t i) {
    _QVSTREAM_UPDATE r;
    std::memset(&r, 0, sizeof r);
    r.updateType = static_cast<QVStreamUpdateType>(i % 2 + 1);
    // Used lengths from 5 bytes to the whole record; a whole one also
    // carries bytes far into the record.
    const size_t used = i % 3 == 0 ? sizeof r : 5 + (i * 37) % 122;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&r);
    for (size_t k = 4; k < used && k < 4 + 121; ++k) bytes[k] = static_cast<uint8_t>(i + k);
    if (used == sizeof r) std::memcpy(r.member + 9000, &i, sizeof i);
    if (used > 4) bytes[used - 1] = static_cast<uint8_t>(0x80 | i);
    pushed.emplace_back(bytes, bytes + sizeof r);
    q.Push(&r, used);
  };
  for (uint32_t i = 0; i < 150; ++i) push(i);
  ASSERT_EQ(q.Size(), 150u);
  ASSERT_TRUE(q.Start());
  for (uint32_t i = 150; i < 400; ++i) push(i);
  ASSERT_TRUE(qvtest::WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_whole.size() == 400;
  }));
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = 0; i < pushed.size(); ++i) ASSERT_EQ(g_whole[i], pushed[i]) << "record " << i;
  EXPECT_EQ(q.Size(), 0u);
}

// Pushes made in a batch (as the network thread makes them for each block
// it reads) count at once and reach the queue in their order, short and
// whole records alike; a Clear during the batch drops what it gathered
// before the Clear and nothing after.
TEST_F(StreamQueueTest, BatchedPushesKeepTheirOrderAndAClearDropsThem) {
  Session* session = SessionOf(MakeSession());
  session->SetStreamUpdateCallback(&OnWholeRecord);
  StreamQueue& q = *session->GetStreamQueue();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_whole.clear();
  }
  std::vector<std::vector<uint8_t>> expected;
  auto push = [&](uint32_t i, bool kept) {
    _QVSTREAM_UPDATE r;
    std::memset(&r, 0, sizeof r);
    r.updateType = QVStreamUpdateTypeQuote;
    const bool whole = i % 50 == 7;
    std::memcpy(r.member, &i, sizeof i);
    if (whole) std::memcpy(r.member + 9000, &i, sizeof i);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    if (kept) expected.emplace_back(bytes, bytes + sizeof r);
    q.Push(&r, whole ? sizeof r : 8 + i % 100);
  };
  q.BeginBatch();
  for (uint32_t i = 0; i < 30; ++i) push(i, false);
  EXPECT_EQ(q.Size(), 30u);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  for (uint32_t i = 30; i < 230; ++i) push(i, true);
  EXPECT_EQ(q.Size(), 200u);
  q.EndBatch();
  EXPECT_EQ(q.Size(), 200u);
  ASSERT_TRUE(q.Start());
  ASSERT_TRUE(qvtest::WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_whole.size() == 200;
  }));
  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(g_whole.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(g_whole[i], expected[i]) << "record " << i;
}

TEST_F(StreamQueueTest, StopFinishesTheDeliveryInProgressAndDropsTheRest) {
  Session* session = SessionOf(MakeSession());
  session->SetStreamUpdateCallback(&OnUpdate);
  StreamQueue& q = *session->GetStreamQueue();
  ASSERT_TRUE(q.Start());
  SetBlock(true);
  for (uint32_t i = 0; i < 5; ++i) {
    _QVSTREAM_UPDATE r = Tagged(2, i);
    q.Push(&r);
  }
  ASSERT_TRUE(qvtest::WaitUntil([] { return DeliveredSoFar().size() == 1; }));
  std::thread stopper([&] { EXPECT_TRUE(q.Stop()); });
  // The stop has begun before the delivery in progress may finish.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !q.IsRunning(); }));
  SetBlock(false);
  stopper.join();
  EXPECT_EQ(DeliveredSoFar().size(), 1u);
  EXPECT_EQ(q.Size(), 0u);
}

// Over a socket: queueable kinds go through the queue, the others are
// delivered at once on the calling thread; a disconnection drops what is
// queued before the status callback hears of it.
TEST_F(StreamQueueTest, OtherKindsBypassTheQueueAndADisconnectionDropsIt) {
  qvsim::Server server;
  const uint64_t handle = MakeSession();
  Session* session = SessionOf(handle);
  QVSetStreamUpdateCallback(handle, &OnUpdate);
  std::atomic<int> queuedAtDisconnect{-1};
  qvtest::Recorder::Get().SetStatusHook([&](uint64_t s, uint32_t status) {
    if (s == handle && status == QVSessionStatusDisconnected) {
      queuedAtDisconnect = static_cast<int>(QVGetSessionQueuedStreamUpdates(handle));
    }
  });
  ASSERT_TRUE(Start(handle, server.Port(), true));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(handle, 1));
  const int conn = qvtest::Connection(server);

  _QVSTREAM_UPDATE movers = Tagged(4, 77);
  DeliverStreamRecord(session, &movers, false);
  ASSERT_EQ(DeliveredSoFar().size(), 1u);
  EXPECT_EQ(DeliveredSoFar()[0].thread, std::this_thread::get_id());

  SetBlock(true);
  for (uint32_t i = 0; i < 4; ++i) {
    _QVSTREAM_UPDATE r = Tagged(2, i);
    DeliverStreamRecord(session, &r, true);
  }
  ASSERT_TRUE(qvtest::WaitUntil([] { return DeliveredSoFar().size() == 2; }));
  EXPECT_NE(DeliveredSoFar()[1].thread, std::this_thread::get_id());
  EXPECT_EQ(QVGetSessionQueuedStreamUpdates(handle), 3u);
  server.Close(conn);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return queuedAtDisconnect.load() >= 0; }));
  EXPECT_EQ(queuedAtDisconnect.load(), 0);
  SetBlock(false);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(DeliveredSoFar().size(), 2u);
  QVShutdownSession(handle);
  qvtest::Recorder::Get().SetStatusHook(nullptr);
}

TEST_F(StreamQueueTest, SessionsWithoutTheQueueReportNothingQueued) {
  qvsim::Server server;
  const uint64_t handle = MakeSession();
  ASSERT_TRUE(Start(handle, server.Port(), false));
  _QVSTREAM_UPDATE r = Tagged(2, 1);
  QVSetStreamUpdateCallback(handle, &OnUpdate);
  DeliverStreamRecord(SessionOf(handle), &r, true);
  EXPECT_EQ(DeliveredSoFar().size(), 1u);
  EXPECT_EQ(QVGetSessionQueuedStreamUpdates(handle), 0u);
  QVShutdownSession(handle);
}

}  // namespace
