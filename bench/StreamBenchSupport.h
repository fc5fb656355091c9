// What the quote and book stream benchmarks share: the counting callback of
// their burst runs, the wire form of a symbol, the timing of one burst, the
// frame-walk floor's warm-up and timed run of a feed, and the baseline that
// reads the same bytes from a plain socket and fills one 9,190-byte record
// per message.
#ifndef QV_BENCH_STREAM_BENCH_SUPPORT_H
#define QV_BENCH_STREAM_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "FrameWalkFloor.h"
#include "QuorvelServerAPI.h"
#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvbench {

// Deliveries of the burst runs, counted by OnUpdate.
inline std::atomic<uint64_t> g_delivered{0};
inline void OnUpdate(_QVSTREAM_UPDATE* record) {
  benchmark::DoNotOptimize(record->member[0]);
  g_delivered.fetch_add(1, std::memory_order_relaxed);
}
inline void WaitFor(uint64_t target) {
  while (g_delivered.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

inline qvsim::WireSymbol Wire(const _QVSYMBOL& s) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(s, l);
  qvsim::WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

// Seconds of one burst of anything with PushAndWait.
template <typename F>
double TimeBurst(F& f) {
  const auto start = std::chrono::steady_clock::now();
  f.PushAndWait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds from the first byte of run, pushed by the feed's server thread,
// to the delivery of its last update of updates (counted by CountDelivery).
template <typename Feed>
double TimeFeedRun(Feed& feed, const qvsim::Bytes& run, uint64_t updates) {
  g_deliveries.Arm(updates);
  const auto start = FloorClock::now();
  feed.svc.SendBurst(feed.conn, run);
  return g_deliveries.WaitSeconds(start);
}

// Unmeasured rounds of the floor and of each feed: the sockets' buffers
// grow to their size under load.
template <typename... Feeds>
void WarmUp(FrameWalkFloor& floor, const qvsim::Bytes& run, uint64_t updates, Feeds&... feeds) {
  for (int i = 0; i < 3; ++i) {
    floor.Run(run, updates);
    (TimeFeedRun(feeds, run, updates), ...);
  }
}

// The same bytes from a plain loopback socket: frames cut out of 64 KB
// reads, one 9,190-byte record zeroed and filled per message from the first
// copyBytes of its body, handed to OnUpdate.
class BaselineFeed {
 public:
  BaselineFeed(const qvsim::Bytes& bytes, size_t burstUpdates, size_t copyBytes)
      : burst_(bytes),
        burstUpdates_(burstUpdates),
        copyBytes_(copyBytes),
        acceptor_(io_, Tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        reader_(io_) {
    reader_.connect(acceptor_.local_endpoint());
    writer_ = std::make_unique<Tcp::socket>(acceptor_.accept());
    writer_->set_option(Tcp::no_delay(true));
    thread_ = std::thread([this] { Read(); });
  }
  ~BaselineFeed() {
    stop_ = true;
    boost::system::error_code ec;
    writer_->shutdown(Tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  BaselineFeed(const BaselineFeed&) = delete;
  BaselineFeed& operator=(const BaselineFeed&) = delete;

  void PushAndWait() {
    const uint64_t target = g_delivered.load() + burstUpdates_;
    boost::asio::write(*writer_, boost::asio::buffer(burst_));
    WaitFor(target);
  }

 private:
  using Tcp = boost::asio::ip::tcp;

  void Read() {
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> block(64 * 1024);
    _QVSTREAM_UPDATE record;
    for (;;) {
      boost::system::error_code ec;
      const size_t n = reader_.read_some(boost::asio::buffer(block), ec);
      if (ec || stop_) break;
      buffer.insert(buffer.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      size_t pos = 0;
      while (buffer.size() - pos >= 7) {
        const uint32_t len = qvsim::wire::GetU32(buffer.data() + pos + 2);
        if (buffer.size() - pos - 7 < len) break;
        std::memset(&record, 0, sizeof record);
        record.updateType =
            static_cast<QVStreamUpdateType>(qvsim::wire::GetU16(buffer.data() + pos));
        std::memcpy(record.member, buffer.data() + pos + 7, std::min<size_t>(len, copyBytes_));
        OnUpdate(&record);
        pos += 7 + len;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  }

  const qvsim::Bytes burst_;
  const size_t burstUpdates_;
  const size_t copyBytes_;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
  Tcp::socket reader_;
  std::unique_ptr<Tcp::socket> writer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qvbench

#endif  // QV_BENCH_STREAM_BENCH_SUPPORT_H
