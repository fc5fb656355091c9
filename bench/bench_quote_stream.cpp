// The quote stream's hot path end to end: the simulated server pushes
// pre-encoded quote and trade updates over loopback as fast as the socket
// takes them, and the client delivers complete records to the stream-update
// callback, directly or through the stream queue, with 0, 1 or 16 filtered
// listeners. A baseline reads the same bytes from a socket and fills one
// 9,190-byte record per message. Also: the queue's delivery latency after
// an idle spell and the memory per cached symbol. The last benchmark prints
// the ratios.
//
// BM_QuoteStreamVsFloor: two million quote updates of one symbol, pushed
// by the server's own thread, against the frame-walk floor (FrameWalkFloor.h)
// on the same bytes: direct delivery, queued delivery and direct delivery
// with 16 filtered listeners, in rounds that take turns at going first.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "FrameWalkFloor.h"
#include "QuorvelServerAPI.h"
#include "StreamBenchSupport.h"
#include "core/Session.h"
#include "qvsim/QuoteService.h"
#include "qvsim/SimServer.h"
#include "streams/StreamQueue.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;
constexpr int kSymbols = 64;
constexpr size_t kBurst = 20000;
using qvbench::g_delivered;
using qvbench::OnUpdate;
using qvbench::TimeBurst;
using qvbench::WaitFor;
using qvbench::Wire;

struct Rates {
  double baseline = 0;
  double direct[3] = {0, 0, 0};  // 0, 1, 16 listeners
  double queued = 0;
  double cost16Median = 0;  // 16 listeners against none, in alternation
  double directMedian = 0;  // direct and queued against the baseline, in alternation
  double queuedMedian = 0;
};
Rates g_rates;

_QVSYMBOL Sym(int i) { return qvtest::Sym("SYM" + std::to_string(i)); }

std::atomic<bool> g_answered{false};
std::atomic<bool> g_connected{false};
void OnStatus(uint64_t, QVSessionStatusType status) {
  if (status == QVSessionStatusConnected) g_connected = true;
}
void OnAnswer(uint64_t, QVStreamResponseType, _QVQUOTESTREAM_RESPONSE*, uint32_t) {
  g_answered = true;
}

// Alternating quote and trade updates over all symbols, index-only (the
// symbols are bound beforehand), with running times.
qvsim::Bytes EncodeBurst(qvsim::QuoteService& svc, int conn,
                         const std::vector<qvsim::WireSymbol>& symbols, uint64_t& time) {
  qvsim::Bytes out;
  for (size_t i = 0; i < kBurst; ++i) {
    const qvsim::WireSymbol& s = symbols[i % symbols.size()];
    time += 137;
    qvsim::Bytes body;
    uint16_t type;
    if (i % 2 == 0) {
      qvsim::QuoteFields f;
      f.bidPrice = qvsim::EncodePrice(100.0 + static_cast<double>(i % 100) / 100.0, 2);
      f.askPrice = qvsim::EncodePrice(100.5, 2);
      f.bidSize = static_cast<uint32_t>(i % 1000);
      f.askSize = 200;
      body = svc.QuoteBody(conn, s, 0xF0, f, time);
      type = qvsim::kQuoteUpdateType;
    } else {
      qvsim::TradeFields f;
      f.tradePrice = qvsim::EncodePrice(100.25, 2);
      f.tradeSize = static_cast<uint32_t>(i % 500);
      body = svc.TradeBody(conn, s, 0x18, f, time);
      type = qvsim::kTradeUpdateType;
    }
    const qvsim::Bytes frame = qvsim::wire::Frame(type, body, 0);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// A client session subscribed to kSymbols symbols, every index bound.
struct Feed {
  explicit Feed(bool queue) {
    QVInitAPI();
    session = QVCreateSession();
    QVSetStreamUpdateCallback(session, &OnUpdate);
    g_connected = false;
    QVInitSession(session, "127.0.0.1", "", server.Port(), "", &OnStatus, queue);
    while (!g_connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The client may hear of its connection before the server has counted it.
    server.WaitForConnections(1, std::chrono::milliseconds(5000));
    conn = server.LatestConnection();
    for (int i = 0; i < kSymbols; ++i) symbols.push_back(Sym(i));
    for (const auto& s : symbols) wires.push_back(Wire(s));
    g_answered = false;
    const uint64_t id = QVCreateQuoteStreamRequest(session, symbols.data(), kSymbols,
                                                   QVStreamRequestSubscribe, &OnAnswer);
    QVSendRequest(session, id, 30000, nullptr);
    while (!g_answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t before = g_delivered.load();
    for (const auto& w : wires) svc.PushQuote(conn, w, 0, {}, time);
    WaitFor(before + kSymbols);
    burst = EncodeBurst(svc, conn, wires, time);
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

  qvsim::Server server;
  qvsim::QuoteService svc{server};
  uint64_t session = 0;
  int conn = 0;
  uint64_t time = 1'700'000'000'000'000ULL;
  std::vector<_QVSYMBOL> symbols;
  std::vector<qvsim::WireSymbol> wires;
  qvsim::Bytes burst;
};

class CountingListener : public QuorvelStreamListener {
 public:
  CountingListener() : QuorvelStreamListener(0, false) {}
  uint64_t count = 0;

 protected:
  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const u) override { count += u->bidSize; }
  void OnQVStreamTradeUpdate(_QVQUOTESTREAM_TRADE_UPDATE* const u) override {
    count += u->tradeSize;
  }
};

double RunFeed(benchmark::State& state, Feed& feed) {
  const auto start = Clock::now();
  for (auto _ : state) feed.PushAndWait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
  return static_cast<double>(state.iterations() * kBurst) / seconds;
}

void BM_QuoteStreamDirect(benchmark::State& state) {
  Feed feed(false);
  std::vector<std::unique_ptr<CountingListener>> listeners;
  for (int64_t i = 0; i < state.range(0); ++i) {
    listeners.push_back(std::make_unique<CountingListener>());
    StreamListenerAccess::AddQuoteStreamSymbols(*listeners.back(), feed.symbols.data(), kSymbols,
                                                QVStreamRequestSubscribe);
  }
  const double rate = RunFeed(state, feed);
  const int slot = state.range(0) == 0 ? 0 : state.range(0) == 1 ? 1 : 2;
  g_rates.direct[slot] = rate;
  listeners.clear();
}
BENCHMARK(BM_QuoteStreamDirect)->Arg(0)->Arg(1)->Arg(16)->Iterations(40)->UseRealTime();

// The cost of 16 filtered listeners against none, measured in alternation
// on one session so that a change of machine load between the runs above
// does not enter the ratio: each round times a burst without listeners and
// a burst with 16, and the median of the rounds' ratios is reported.
void BM_QuoteStreamListenerCost(benchmark::State& state) {
  Feed feed(false);
  std::vector<double> ratios;
  for (auto _ : state) {
    const double none = TimeBurst(feed);
    std::vector<std::unique_ptr<CountingListener>> listeners;
    for (int i = 0; i < 16; ++i) {
      listeners.push_back(std::make_unique<CountingListener>());
      StreamListenerAccess::AddQuoteStreamSymbols(*listeners.back(), feed.symbols.data(), kSymbols,
                                                  QVStreamRequestSubscribe);
    }
    const double sixteen = TimeBurst(feed);
    listeners.clear();
    ratios.push_back(sixteen / none);
  }
  std::sort(ratios.begin(), ratios.end());
  g_rates.cost16Median = ratios[ratios.size() / 2];
  state.counters["cost16_vs_cost0_median"] = g_rates.cost16Median;
}
BENCHMARK(BM_QuoteStreamListenerCost)->Iterations(41)->UseRealTime();

void BM_QuoteStreamQueued(benchmark::State& state) {
  Feed feed(true);
  g_rates.queued = RunFeed(state, feed);
}
BENCHMARK(BM_QuoteStreamQueued)->Iterations(40)->UseRealTime();

// The quote baseline's burst: the same bytes the feeds push.
qvsim::Bytes BaselineBurst() {
  qvsim::Server server;  // only to encode the same burst
  qvsim::QuoteService svc(server);
  std::vector<qvsim::WireSymbol> wires;
  for (int i = 0; i < kSymbols; ++i) wires.push_back(Wire(Sym(i)));
  uint64_t time = 1'700'000'000'000'000ULL;
  return EncodeBurst(svc, 1, wires, time);
}
// The baseline fills a record with up to this much of each body.
constexpr size_t kBaselineCopyBytes = 121;

void BM_QuoteStreamBaseline(benchmark::State& state) {
  qvbench::BaselineFeed feed(BaselineBurst(), kBurst, kBaselineCopyBytes);
  const auto start = Clock::now();
  for (auto _ : state) feed.PushAndWait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
  g_rates.baseline = static_cast<double>(state.iterations() * kBurst) / seconds;
}
BENCHMARK(BM_QuoteStreamBaseline)->Iterations(40)->UseRealTime();

// Direct (0) or queued (1) delivery against the baseline in alternation,
// each round one burst of each in turn, so that a change of machine load
// between the separate runs above does not enter the ratio; the median of
// the rounds' ratios is reported.
void BM_QuoteStreamAgainstBaseline(benchmark::State& state) {
  const bool queued = state.range(0) == 1;
  Feed feed(queued);
  qvbench::BaselineFeed baseline(BaselineBurst(), kBurst, kBaselineCopyBytes);
  std::vector<double> ratios;
  for (auto _ : state) {
    const bool baselineFirst = ratios.size() % 2 == 0;
    const double first = baselineFirst ? TimeBurst(baseline) : TimeBurst(feed);
    const double second = baselineFirst ? TimeBurst(feed) : TimeBurst(baseline);
    ratios.push_back(baselineFirst ? first / second : second / first);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  (queued ? g_rates.queuedMedian : g_rates.directMedian) = median;
  state.counters["vs_baseline_median"] = median;
}
BENCHMARK(BM_QuoteStreamAgainstBaseline)->Arg(0)->Arg(1)->Iterations(41)->UseRealTime();

// Quote updates (message 16) of one symbol by its index: a cycle of 1,000
// differing ones repeated, every one 137 microseconds after the one before.
constexpr uint64_t kFloorUpdates = 2'000'000;
constexpr size_t kFloorCycle = 1000;
qvsim::Bytes EncodeQuoteRun(qvsim::QuoteService& svc, int conn, const qvsim::WireSymbol& symbol,
                            uint64_t& time) {
  qvsim::Bytes cycle;
  for (size_t i = 0; i < kFloorCycle; ++i) {
    time += 137;
    qvsim::QuoteFields f;
    f.bidPrice = qvsim::EncodePrice(100.0 + static_cast<double>(i % 100) / 100.0, 2);
    f.askPrice = qvsim::EncodePrice(100.5 + static_cast<double>(i % 7) / 100.0, 2);
    f.bidSize = static_cast<uint32_t>(i % 1000);
    f.askSize = 200;
    const qvsim::Bytes frame =
        qvsim::wire::Frame(qvsim::kQuoteUpdateType, svc.QuoteBody(conn, symbol, 0xF0, f, time), 0);
    cycle.insert(cycle.end(), frame.begin(), frame.end());
  }
  return qvbench::RepeatCycle(cycle, kFloorCycle, kFloorUpdates);
}

struct FloorFigures {
  double floor = 0, direct = 0, queued = 0, sixteen = 0;  // updates per second, medians
  double directRatio = 0, queuedRatio = 0, cost16 = 0;    // medians of the rounds' ratios
};
FloorFigures g_floor;

// Each round runs the floor, direct, queued and direct with 16 listeners,
// starting one further along each round; the ratios are those of one
// round, their medians reported.
void BM_QuoteStreamVsFloor(benchmark::State& state) {
  Feed direct(false);
  Feed queued(true);
  qvbench::FrameWalkFloor floor;
  QVSetStreamUpdateCallback(direct.session, &qvbench::CountDelivery);
  QVSetStreamUpdateCallback(queued.session, &qvbench::CountDelivery);
  // The same bytes for all three: the symbol has the same index on both
  // connections, and its running time is what both caches hold.
  const qvsim::Bytes run = EncodeQuoteRun(direct.svc, direct.conn, direct.wires[0], direct.time);
  auto runFeed = [&run](Feed& feed) { return qvbench::TimeFeedRun(feed, run, kFloorUpdates); };
  qvbench::WarmUp(floor, run, kFloorUpdates, direct, queued);
  std::vector<double> floorS, directS, queuedS, sixteenS, directR, queuedR, costR;
  for (auto _ : state) {
    double t[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      const int leg = static_cast<int>((directS.size() + static_cast<size_t>(k)) % 4);
      if (leg == 0) {
        t[0] = floor.Run(run, kFloorUpdates);
      } else if (leg == 1) {
        t[1] = runFeed(direct);
      } else if (leg == 2) {
        t[2] = runFeed(queued);
      } else {
        std::vector<std::unique_ptr<CountingListener>> listeners;
        for (int i = 0; i < 16; ++i) {
          listeners.push_back(std::make_unique<CountingListener>());
          StreamListenerAccess::AddQuoteStreamSymbols(*listeners.back(), direct.symbols.data(), 1,
                                                      QVStreamRequestSubscribe);
        }
        t[3] = runFeed(direct);
      }
    }
    floorS.push_back(t[0]);
    directS.push_back(t[1]);
    queuedS.push_back(t[2]);
    sixteenS.push_back(t[3]);
    directR.push_back(t[0] / t[1]);
    queuedR.push_back(t[0] / t[2]);
    costR.push_back(t[3] / t[1]);
  }
  const double n = static_cast<double>(kFloorUpdates);
  g_floor.floor = n / qvbench::MedianOf(floorS);
  g_floor.direct = n / qvbench::MedianOf(directS);
  g_floor.queued = n / qvbench::MedianOf(queuedS);
  g_floor.sixteen = n / qvbench::MedianOf(sixteenS);
  g_floor.directRatio = qvbench::MedianOf(directR);
  g_floor.queuedRatio = qvbench::MedianOf(queuedR);
  g_floor.cost16 = qvbench::MedianOf(costR);
  state.counters["floor_M_per_s"] = g_floor.floor / 1e6;
  state.counters["direct_vs_floor"] = g_floor.directRatio;
  state.counters["queued_vs_floor"] = g_floor.queuedRatio;
  state.counters["cost16_vs_cost0"] = g_floor.cost16;
  benchmark::DoNotOptimize(floor.Checksum());
  QVSetStreamUpdateCallback(direct.session, &OnUpdate);
  QVSetStreamUpdateCallback(queued.session, &OnUpdate);
}
BENCHMARK(BM_QuoteStreamVsFloor)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// From a push into an idle queue to the callback on the queue thread.
std::atomic<int64_t> g_stamp{0};
void OnStamp(_QVSTREAM_UPDATE*) {
  g_stamp.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

void BM_QueueDeliveryAfterIdle(benchmark::State& state) {
  QVInitAPI();
  {
    Session session(30000);
    session.SetStreamUpdateCallback(&OnStamp);
    StreamQueue& queue = *session.GetStreamQueue();
    queue.Start();
    _QVSTREAM_UPDATE record;
    std::memset(&record, 0, sizeof record);
    record.updateType = QVStreamUpdateTypeQuote;
    std::vector<double> micros;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the thread goes idle
      g_stamp = 0;
      const auto t0 = Clock::now();
      queue.Push(&record);
      while (g_stamp.load(std::memory_order_acquire) == 0) std::this_thread::yield();
      micros.push_back(static_cast<double>(g_stamp.load() - t0.time_since_epoch().count()) /
                       1000.0);
    }
    queue.Stop();
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  QVShutdownAPI();
}
BENCHMARK(BM_QueueDeliveryAfterIdle)->Iterations(500)->UseRealTime();

// Heap bytes per counted symbol with its cache and a bound index.
void BM_MemoryPerCachedSymbol(benchmark::State& state) {
  constexpr int kCount = 10000;
  QVInitAPI();
  for (auto _ : state) {
    Session session(30000);
    std::vector<Sorvanta::LONG_SYMBOL> symbols(kCount);
    for (int i = 0; i < kCount; ++i) {
      const _QVSYMBOL s = Sym(100000 + i);
      Helpers::ConvertSymbol(s, symbols[i]);
    }
    StreamSubscriptions& subs = *session.GetStreamSubscriptions();
    const size_t before = mallinfo2().uordblks;
    subs.Subscribe(symbols, QVStreamRequestSubscribe);
    for (int i = 0; i < kCount; ++i) {
      subs.SetIndexSymbol(static_cast<uint32_t>(i), MakeSymbolKey(Sym(100000 + i)));
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_symbol"] = static_cast<double>(after - before) / kCount;
  }
  QVShutdownAPI();
}
BENCHMARK(BM_MemoryPerCachedSymbol)->Iterations(1);

void BM_QuoteStreamRatios(benchmark::State& state) {
  for (auto _ : state) {
  }
  const Rates& r = g_rates;
  if (r.baseline <= 0) return;
  state.counters["direct_vs_baseline"] = r.direct[0] / r.baseline;
  state.counters["queued_vs_baseline"] = r.queued / r.baseline;
  if (r.direct[2] > 0) state.counters["cost16_vs_cost0"] = r.direct[0] / r.direct[2];
  if (r.direct[1] > 0) state.counters["cost1_vs_cost0"] = r.direct[0] / r.direct[1];
  if (r.cost16Median > 0) state.counters["cost16_vs_cost0_alternating"] = r.cost16Median;
  if (r.directMedian > 0) state.counters["direct_vs_baseline_alternating"] = r.directMedian;
  if (r.queuedMedian > 0) state.counters["queued_vs_baseline_alternating"] = r.queuedMedian;
  std::printf(
      "quote stream: baseline %.0f/s, direct %.0f/s (%.2fx; %.2fx in alternation), queued "
      "%.0f/s (%.2fx; %.2fx in alternation), 1 listener %.0f/s, 16 listeners %.0f/s (cost "
      "%.2fx of none; %.2fx in alternation)\n",
      r.baseline, r.direct[0], r.direct[0] / r.baseline, r.directMedian, r.queued,
      r.queued / r.baseline, r.queuedMedian, r.direct[1], r.direct[2],
      r.direct[2] > 0 ? r.direct[0] / r.direct[2] : 0.0, r.cost16Median);
}
BENCHMARK(BM_QuoteStreamRatios)->Iterations(1);

void BM_QuoteStreamFloorFigures(benchmark::State& state) {
  for (auto _ : state) {
  }
  const FloorFigures& f = g_floor;
  if (f.floor <= 0) return;
  std::printf(
      "quote stream against the frame-walk floor (%.1f M quote updates/s), in alternation: "
      "direct %.1f M/s (%.2fx), queued %.1f M/s (%.2fx), direct with 16 filtered listeners "
      "%.1f M/s (cost %.2fx of none)\n",
      f.floor / 1e6, f.direct / 1e6, f.directRatio, f.queued / 1e6, f.queuedRatio, f.sixteen / 1e6,
      f.cost16);
}
BENCHMARK(BM_QuoteStreamFloorFigures)->Iterations(1);

}  // namespace
