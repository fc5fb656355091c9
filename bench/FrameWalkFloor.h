// The floor of the stream benchmarks: the least work any client must do for
// the same bytes. A plain loopback socket connected to a simulated server
// of its own, which pushes the pre-encoded frames just as it does to a
// client; the socket is read with 32,000-byte reads (the client's read
// size), the frames are walked by their 7-byte headers (type, body length,
// flags) and every byte of each body is read once (summed). Nothing is decoded or delivered.
//
// The library's runs count their deliveries through CountDelivery (the
// stream-update callback): one thread counts, and the moment the run's last
// update arrives is stamped, so that a waiting thread need not watch the
// counter (which would take its cache line from the counting thread on
// every update).
#ifndef QV_BENCH_FRAME_WALK_FLOOR_H
#define QV_BENCH_FRAME_WALK_FLOOR_H

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "QuorvelServerAPI.h"
#include "qvsim/SimServer.h"

namespace qvbench {

using FloorClock = std::chrono::steady_clock;

// Counts deliveries of one thread at a time; stamps the arrival of the
// armed target.
struct DeliveryCounter {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> target{~0ULL};
  std::atomic<int64_t> doneAt{0};

  void Add(uint64_t n) {
    const uint64_t now = count.load(std::memory_order_relaxed) + n;
    count.store(now, std::memory_order_relaxed);
    if (now >= target.load(std::memory_order_relaxed) &&
        doneAt.load(std::memory_order_relaxed) == 0) {
      doneAt.store(FloorClock::now().time_since_epoch().count(), std::memory_order_release);
    }
  }
  // Between runs only: the next run ends after n more deliveries.
  void Arm(uint64_t n) {
    doneAt.store(0, std::memory_order_relaxed);
    target.store(count.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  // Seconds from start to the stamp; waits for it without spinning on the
  // counter.
  double WaitSeconds(FloorClock::time_point start) const {
    int64_t stamp;
    while ((stamp = doneAt.load(std::memory_order_acquire)) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return std::chrono::duration<double>(FloorClock::duration(stamp) - start.time_since_epoch())
        .count();
  }
};

inline DeliveryCounter g_deliveries;

// The frames of one cycle, repeated until they hold total updates (cycle
// updates a round).
inline qvsim::Bytes RepeatCycle(const qvsim::Bytes& cycle, uint64_t cycleUpdates, uint64_t total) {
  qvsim::Bytes out;
  out.reserve(cycle.size() * (total / cycleUpdates));
  for (uint64_t i = 0; i < total / cycleUpdates; ++i) {
    out.insert(out.end(), cycle.begin(), cycle.end());
  }
  return out;
}

// The stream-update callback of the library's runs: touches the record once.
inline void CountDelivery(_QVSTREAM_UPDATE* record) {
  volatile uint8_t touched = record->member[0];
  (void)touched;
  g_deliveries.Add(1);
}

class FrameWalkFloor {
 public:
  static constexpr size_t kReadSize = 32000;

  FrameWalkFloor() : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                   static_cast<unsigned short>(server_.Port())));
    server_.WaitForConnections(1, std::chrono::milliseconds(5000));
    connection_ = server_.LatestConnection();
    thread_ = std::thread([this] { Walk(); });
  }
  ~FrameWalkFloor() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    server_.Close(connection_);
    thread_.join();
  }
  FrameWalkFloor(const FrameWalkFloor&) = delete;
  FrameWalkFloor& operator=(const FrameWalkFloor&) = delete;

  // Pushes the frames (frameCount of them) and returns the seconds until the
  // last one has been walked.
  double Run(const qvsim::Bytes& frames, uint64_t frameCount) {
    counter_.Arm(frameCount);
    const auto start = FloorClock::now();
    server_.SendRaw(connection_, frames);
    return counter_.WaitSeconds(start);
  }
  uint64_t Checksum() const { return checksum_.load(std::memory_order_relaxed); }

 private:
  void Walk() {
    // Room for one read behind the rest of a frame cut off by the last one.
    std::vector<uint8_t> buffer(4 * kReadSize);
    size_t held = 0;
    uint64_t sum = 0;
    for (;;) {
      if (buffer.size() - held < kReadSize) buffer.resize(held + kReadSize);
      boost::system::error_code ec;
      const size_t n = socket_.read_some(boost::asio::buffer(buffer.data() + held, kReadSize), ec);
      if (ec || n == 0) break;
      held += n;
      const uint8_t* p = buffer.data();
      size_t pos = 0;
      uint64_t frames = 0;
      while (held - pos >= 7) {
        const uint8_t* l = p + pos + 2;  // little-endian
        const uint32_t length = static_cast<uint32_t>(l[0]) | (static_cast<uint32_t>(l[1]) << 8) |
                                (static_cast<uint32_t>(l[2]) << 16) |
                                (static_cast<uint32_t>(l[3]) << 24);
        if (held - pos - 7 < length) break;
        const uint8_t* body = p + pos + 7;
        for (uint32_t i = 0; i < length; ++i) sum += body[i];
        pos += 7 + static_cast<size_t>(length);
        ++frames;
      }
      if (pos != 0 && pos != held) std::memmove(buffer.data(), p + pos, held - pos);
      held -= pos;
      checksum_.store(sum, std::memory_order_relaxed);
      counter_.Add(frames);
    }
  }

  qvsim::Server server_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  int connection_ = 0;
  DeliveryCounter counter_;
  std::atomic<uint64_t> checksum_{0};
  std::thread thread_;
};

inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace qvbench

#endif  // QV_BENCH_FRAME_WALK_FLOOR_H
