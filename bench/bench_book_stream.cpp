// The book stream's hot path end to end: the simulated server pushes
// pre-encoded book updates over loopback as fast as the socket takes them,
// and the client delivers complete records to the stream-update callback,
// directly or through the stream queue, for 1, 1,000 and 10,000 books. The
// baseline of the quote benchmark: the same bytes read from a plain socket,
// one 9,190-byte record filled per message. Also: updates that carry their
// book's key and move it to another index (their cost must not grow with
// the number of books), the cost of each extra filtered listener, and the
// queue's delivery latency after an idle spell with book records. The last
// benchmark prints the figures.
//
// BM_BookStreamVsFloor: two million book updates of one book (the four
// kinds in turn), pushed by the server's own thread, against the
// frame-walk floor of the quote benchmark (FrameWalkFloor.h) on the same
// bytes: direct and queued delivery, in rounds that take turns at going
// first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "FrameWalkFloor.h"
#include "QuorvelServerAPI.h"
#include "StreamBenchSupport.h"
#include "core/Session.h"
#include "qvsim/BookService.h"
#include "qvsim/SimServer.h"
#include "streams/StreamQueue.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;
constexpr size_t kBurst = 20000;
// The baseline fills a record with up to this much of each body.
constexpr size_t kBaselineCopyBytes = 124;
using qvbench::g_delivered;
using qvbench::OnUpdate;
using qvbench::TimeBurst;
using qvbench::WaitFor;
using qvbench::Wire;

std::atomic<bool> g_connected{false};
void OnStatus(uint64_t, QVSessionStatusType status) {
  if (status == QVSessionStatusConnected) g_connected = true;
}

_QVSYMBOL Sym(int i) { return qvtest::Sym("BK" + std::to_string(i)); }

// A mix of the four kinds over all books, by index (the books are bound
// beforehand), or each carrying its key and moving its book to another
// index.
qvsim::Bytes EncodeBurst(qvsim::BookService& svc, int conn,
                         const std::vector<qvsim::WireSymbol>& books, bool keyed, uint64_t& time,
                         uint64_t& round) {
  qvsim::Bytes out;
  const size_t n = books.size();
  for (size_t i = 0; i < kBurst; ++i) {
    const size_t b = i % n;
    if (keyed) {
      if (b == 0) ++round;
      svc.Rebind(conn, 0, books[b], static_cast<uint32_t>(1 + b + (round % 2) * n));
    }
    time += 137;
    qvsim::BookFields f;
    f.price = qvsim::EncodePrice(100.0 + static_cast<double>(i % 100) / 100.0, 2);
    f.size = static_cast<uint32_t>(i % 1000);
    f.side = static_cast<uint8_t>(1 + i % 2);
    f.position = static_cast<uint32_t>(i % 50);
    const qvsim::BookKind kind = static_cast<qvsim::BookKind>(i % 4);
    const uint8_t mask = kind == qvsim::BookKind::kDelete ? 0x18 : 0x1B;
    const qvsim::Bytes body = svc.UpdateBody(conn, kind, 0, books[b], mask, f, time / 100, time);
    const qvsim::Bytes frame = qvsim::wire::Frame(qvsim::MessageTypeOf(kind), body, 0);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// A client session with the given number of books bound.
struct Feed {
  Feed(bool queue, int bookCount, bool keyed) {
    QVInitAPI();
    session = QVCreateSession();
    QVSetStreamUpdateCallback(session, &OnUpdate);
    g_connected = false;
    QVInitSession(session, "127.0.0.1", "", server.Port(), "", &OnStatus, queue);
    while (!g_connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.WaitForConnections(1, std::chrono::milliseconds(5000));
    conn = server.LatestConnection();
    for (int i = 0; i < bookCount; ++i) symbols.push_back(Sym(i));
    for (const auto& s : symbols) wires.push_back(Wire(s));
    const uint64_t before = g_delivered.load();
    for (const auto& w : wires) {
      svc.Push(conn, qvsim::BookKind::kAdd, 0, w, 0x1B, qvsim::BookFields{}, 1, time);
    }
    WaitFor(before + static_cast<uint64_t>(bookCount));
    burst = EncodeBurst(svc, conn, wires, keyed, time, round);
    this->keyed = keyed;
  }
  ~Feed() {
    QVShutdownSession(session);
    QVDestroySession(session);
    QVShutdownAPI();
  }
  void PushAndWait() {
    const uint64_t target = g_delivered.load() + kBurst;
    svc.SendBurst(conn, burst);
    WaitFor(target);
  }
  // Keyed bursts move every book: the next one must move them back. Not
  // part of the time measured.
  void Rearm() {
    if (keyed) burst = EncodeBurst(svc, conn, wires, true, time, round);
  }

  qvsim::Server server;
  qvsim::BookService svc{server};
  uint64_t session = 0;
  int conn = 0;
  uint64_t time = 1'700'000'000'000'000ULL;
  uint64_t round = 0;
  bool keyed = false;
  std::vector<_QVSYMBOL> symbols;
  std::vector<qvsim::WireSymbol> wires;
  qvsim::Bytes burst;
};

struct Figures {
  std::map<int, double> directNs, queuedNs, keyedNs;  // per update, by book count
  double baselineNs = 0;
  double directRatio = 0;  // baseline time / direct time, median of alternating rounds
  double queuedRatio = 0;
  double perListenerNs = 0;  // extra ns per update of each filtered listener
  double p50us = 0, p99us = 0;
};
Figures g_figures;

// Direct (0) or queued (1) delivery of index-only updates, or keyed ones
// (2), at range(1) books.
void BM_BookStream(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int books = static_cast<int>(state.range(1));
  Feed feed(mode == 1, books, mode == 2);
  std::vector<double> ns;
  for (auto _ : state) {
    ns.push_back(TimeBurst(feed) * 1e9 / kBurst);
    state.PauseTiming();
    feed.Rearm();
    state.ResumeTiming();
  }
  const double median = qvbench::MedianOf(ns);
  (mode == 0   ? g_figures.directNs
   : mode == 1 ? g_figures.queuedNs
               : g_figures.keyedNs)[books] = median;
  state.counters["ns_per_update"] = median;
}
BENCHMARK(BM_BookStream)->ArgsProduct({{0, 1, 2}, {1, 1000, 10000}})->Iterations(21)->UseRealTime();

// Direct (0) or queued (1) delivery at 1,000 books against the baseline
// reading the same bytes, in alternation, so that a change of machine load
// does not enter the ratio; the median of the rounds' ratios is reported.
void BM_BookStreamAgainstBaseline(benchmark::State& state) {
  const bool queued = state.range(0) == 1;
  Feed feed(queued, 1000, false);
  qvbench::BaselineFeed baseline(feed.burst, kBurst, kBaselineCopyBytes);
  std::vector<double> ratios;
  std::vector<double> base;
  for (auto _ : state) {
    const bool baselineFirst = ratios.size() % 2 == 0;
    const double first = baselineFirst ? TimeBurst(baseline) : TimeBurst(feed);
    const double second = baselineFirst ? TimeBurst(feed) : TimeBurst(baseline);
    const double b = baselineFirst ? first : second;
    ratios.push_back(b / (baselineFirst ? second : first));
    base.push_back(b * 1e9 / kBurst);
  }
  const double median = qvbench::MedianOf(ratios);
  (queued ? g_figures.queuedRatio : g_figures.directRatio) = median;
  g_figures.baselineNs = qvbench::MedianOf(base);
  state.counters["vs_baseline_median"] = median;
}
BENCHMARK(BM_BookStreamAgainstBaseline)->Arg(0)->Arg(1)->Iterations(41)->UseRealTime();

// Book updates of one book by its index, the four kinds in turn: a cycle
// of 1,000 differing ones repeated.
constexpr uint64_t kFloorUpdates = 2'000'000;
constexpr size_t kFloorCycle = 1000;
qvsim::Bytes EncodeBookRun(Feed& feed) {
  qvsim::Bytes cycle;
  for (size_t i = 0; i < kFloorCycle; ++i) {
    feed.time += 137;
    qvsim::BookFields f;
    f.price = qvsim::EncodePrice(100.0 + static_cast<double>(i % 100) / 100.0, 2);
    f.size = static_cast<uint32_t>(i % 1000);
    f.side = static_cast<uint8_t>(1 + i % 2);
    f.position = static_cast<uint32_t>(i % 50);
    const qvsim::BookKind kind = static_cast<qvsim::BookKind>(i % 4);
    const uint8_t mask = kind == qvsim::BookKind::kDelete ? 0x18 : 0x1B;
    const qvsim::Bytes body =
        feed.svc.UpdateBody(feed.conn, kind, 0, feed.wires[0], mask, f, feed.time / 100, feed.time);
    const qvsim::Bytes frame = qvsim::wire::Frame(qvsim::MessageTypeOf(kind), body, 0);
    cycle.insert(cycle.end(), frame.begin(), frame.end());
  }
  return qvbench::RepeatCycle(cycle, kFloorCycle, kFloorUpdates);
}

struct FloorFigures {
  double floor = 0, direct = 0, queued = 0;  // updates per second, medians
  double directRatio = 0, queuedRatio = 0;   // medians of the rounds' ratios
};
FloorFigures g_floor;

void BM_BookStreamVsFloor(benchmark::State& state) {
  Feed direct(false, 1, false);
  Feed queued(true, 1, false);
  qvbench::FrameWalkFloor floor;
  QVSetStreamUpdateCallback(direct.session, &qvbench::CountDelivery);
  QVSetStreamUpdateCallback(queued.session, &qvbench::CountDelivery);
  // The same bytes for all three: the book has the same index on both
  // connections.
  const qvsim::Bytes run = EncodeBookRun(direct);
  auto runFeed = [&run](Feed& feed) { return qvbench::TimeFeedRun(feed, run, kFloorUpdates); };
  qvbench::WarmUp(floor, run, kFloorUpdates, direct, queued);
  std::vector<double> floorS, directS, queuedS, directR, queuedR;
  for (auto _ : state) {
    double t[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int leg = static_cast<int>((directS.size() + static_cast<size_t>(k)) % 3);
      t[leg] = leg == 0 ? floor.Run(run, kFloorUpdates) : runFeed(leg == 1 ? direct : queued);
    }
    floorS.push_back(t[0]);
    directS.push_back(t[1]);
    queuedS.push_back(t[2]);
    directR.push_back(t[0] / t[1]);
    queuedR.push_back(t[0] / t[2]);
  }
  const double n = static_cast<double>(kFloorUpdates);
  g_floor.floor = n / qvbench::MedianOf(floorS);
  g_floor.direct = n / qvbench::MedianOf(directS);
  g_floor.queued = n / qvbench::MedianOf(queuedS);
  g_floor.directRatio = qvbench::MedianOf(directR);
  g_floor.queuedRatio = qvbench::MedianOf(queuedR);
  state.counters["floor_M_per_s"] = g_floor.floor / 1e6;
  state.counters["direct_vs_floor"] = g_floor.directRatio;
  state.counters["queued_vs_floor"] = g_floor.queuedRatio;
  benchmark::DoNotOptimize(floor.Checksum());
  QVSetStreamUpdateCallback(direct.session, &OnUpdate);
  QVSetStreamUpdateCallback(queued.session, &OnUpdate);
}
BENCHMARK(BM_BookStreamVsFloor)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

class BookListener : public QuorvelStreamListener {
 public:
  BookListener() : QuorvelStreamListener(0, false) {}
  uint64_t count = 0;

 protected:
  void OnQVStreamBookAddUpdate(_QVBOOK_ADD_UPDATE* const u) override { count += u->size; }
  void OnQVStreamBookChangeUpdate(_QVBOOK_CHANGE_UPDATE* const u) override { count += u->size; }
  void OnQVStreamBookDeleteUpdate(_QVBOOK_DELETE_UPDATE* const u) override { count += u->position; }
  void OnQVStreamBookTradeUpdate(_QVBOOK_TRADE_UPDATE* const u) override { count += u->size; }
};

// 16 filtered listeners, each holding every book, against none, in
// alternation on one session at 1,000 books; reported as the extra time
// per update of each listener.
void BM_BookStreamListenerCost(benchmark::State& state) {
  Feed feed(false, 1000, false);
  std::vector<double> extra;
  for (auto _ : state) {
    const double none = TimeBurst(feed);
    std::vector<std::unique_ptr<BookListener>> listeners;
    for (int i = 0; i < 16; ++i) {
      listeners.push_back(std::make_unique<BookListener>());
      for (const auto& s : feed.symbols)
        StreamListenerAccess::AddBookSymbol(*listeners.back(), 0, s);
    }
    const double sixteen = TimeBurst(feed);
    listeners.clear();
    extra.push_back((sixteen - none) * 1e9 / kBurst / 16);
  }
  g_figures.perListenerNs = qvbench::MedianOf(extra);
  state.counters["ns_per_listener_per_update"] = g_figures.perListenerNs;
}
BENCHMARK(BM_BookStreamListenerCost)->Iterations(21)->UseRealTime();

// From a push of a book record into an idle queue to the callback on the
// queue thread.
std::atomic<int64_t> g_stamp{0};
void OnStamp(_QVSTREAM_UPDATE*) {
  g_stamp.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

void BM_BookQueueDeliveryAfterIdle(benchmark::State& state) {
  QVInitAPI();
  {
    Session session(30000);
    session.SetStreamUpdateCallback(&OnStamp);
    StreamQueue& queue = *session.GetStreamQueue();
    queue.Start();
    _QVSTREAM_UPDATE record;
    std::memset(&record, 0, sizeof record);
    record.updateType = QVStreamUpdateTypeBookAdd;
    record.bookAdd.size = 1;
    std::vector<double> micros;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the thread goes idle
      g_stamp = 0;
      const auto t0 = Clock::now();
      queue.Push(&record, offsetof(_QVSTREAM_UPDATE, member) + sizeof(_QVBOOK_ADD_UPDATE));
      while (g_stamp.load(std::memory_order_acquire) == 0) std::this_thread::yield();
      micros.push_back(static_cast<double>(g_stamp.load() - t0.time_since_epoch().count()) /
                       1000.0);
    }
    queue.Stop();
    std::sort(micros.begin(), micros.end());
    g_figures.p50us = micros[micros.size() / 2];
    g_figures.p99us = micros[micros.size() * 99 / 100];
    state.counters["p50_us"] = g_figures.p50us;
    state.counters["p99_us"] = g_figures.p99us;
  }
  QVShutdownAPI();
}
BENCHMARK(BM_BookQueueDeliveryAfterIdle)->Iterations(500)->UseRealTime();

void BM_BookStreamFigures(benchmark::State& state) {
  for (auto _ : state) {
  }
  const Figures& f = g_figures;
  auto at = [](const std::map<int, double>& m, int n) {
    const auto it = m.find(n);
    return it == m.end() ? 0.0 : it->second;
  };
  std::printf(
      "book stream, ns per update at 1 / 1,000 / 10,000 books: direct %.0f / %.0f / %.0f, "
      "queued %.0f / %.0f / %.0f, keyed (moving its book) %.0f / %.0f / %.0f\n"
      "against the baseline (%.0f ns per message) at 1,000 books, in alternation: direct "
      "%.2fx, queued %.2fx; each filtered listener adds %.0f ns per update; queue delivery "
      "after idle p50 %.1f us, p99 %.1f us\n",
      at(f.directNs, 1), at(f.directNs, 1000), at(f.directNs, 10000), at(f.queuedNs, 1),
      at(f.queuedNs, 1000), at(f.queuedNs, 10000), at(f.keyedNs, 1), at(f.keyedNs, 1000),
      at(f.keyedNs, 10000), f.baselineNs, f.directRatio, f.queuedRatio, f.perListenerNs, f.p50us,
      f.p99us);
}
BENCHMARK(BM_BookStreamFigures)->Iterations(1);

void BM_BookStreamFloorFigures(benchmark::State& state) {
  for (auto _ : state) {
  }
  const FloorFigures& f = g_floor;
  if (f.floor <= 0) return;
  std::printf(
      "book stream against the frame-walk floor (%.1f M book updates/s), in alternation: "
      "direct %.1f M/s (%.2fx), queued %.1f M/s (%.2fx)\n",
      f.floor / 1e6, f.direct / 1e6, f.directRatio, f.queued / 1e6, f.queuedRatio);
}
BENCHMARK(BM_BookStreamFloorFigures)->Iterations(1);

}  // namespace
