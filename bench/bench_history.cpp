// Decoding of bar and tick history answers, beside the memory-bandwidth
// bound of the same work: a copy of the answer's bytes in and of the
// records' bytes out, into output storage of the same kind (kept, or newly
// allocated for each answer) as the decoder's. Each decode benchmark times
// that copy in the same run and reports bound_ratio = copy time / decode
// time (1.0 would be as fast as copying). Also: allocations per answer, and one million bars from
// the simulated server over loopback (time from the send to the callback, peak resident memory of
// the process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "families/history/HistoryDecode.h"
#include "qvsim/HistoryService.h"

using namespace qvlib;

// Counts allocations while counting is on. Weak, so that another benchmark
// file's own replacement takes precedence without a clash (the count then
// reads as -1).
namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_allocations{0};
std::atomic<bool> g_counterActive{false};
}  // namespace

__attribute__((weak)) void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  g_counterActive.store(true, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((weak)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((weak)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((weak)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// The answer body of n generated records, made once per n.
template <typename Build>
const qvsim::Bytes& GeneratedBody(std::map<size_t, qvsim::Bytes>& bodies, size_t n, Build build) {
  auto it = bodies.find(n);
  if (it == bodies.end()) {
    qvsim::HistoryHead head;
    head.requestId = 1;
    head.symbol = qvsim::MakeWireSymbol("MSFT", 'S', 1);
    head.recordCount = static_cast<uint32_t>(n);
    it = bodies.emplace(n, build(head, n)).first;
  }
  return it->second;
}

const qvsim::Bytes& BarBody(size_t n) {
  static std::map<size_t, qvsim::Bytes> bodies;
  return GeneratedBody(bodies, n, [](const qvsim::HistoryHead& head, size_t count) {
    return qvsim::BarHistoryBody(head, qvsim::GenerateBars(count, 3));
  });
}

const qvsim::Bytes& TickBody(size_t n) {
  static std::map<size_t, qvsim::Bytes> bodies;
  return GeneratedBody(bodies, n, [](const qvsim::HistoryHead& head, size_t count) {
    return qvsim::TickHistoryBody(head, qvsim::GenerateTicks(count, 3));
  });
}

// Seconds per round of the bound: copy the answer's bytes in, and the
// decoded records' bytes out. With fresh output, each round writes a newly
// allocated array of the records' size, as a decoder does for a first
// answer; otherwise the arrays are in place and already touched, as the
// handler's kept storage is from the second answer on.
double CopyBoundSeconds(const qvsim::Bytes& body, size_t outBytes, int rounds, bool freshOut) {
  std::vector<uint8_t> in(body.size());
  std::vector<uint8_t> records(outBytes, 0x5A);
  std::vector<uint8_t> out(outBytes);
  std::memcpy(in.data(), body.data(), body.size());  // fault the pages in first
  std::memcpy(out.data(), records.data(), outBytes);
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(in.data(), body.data(), body.size());
    benchmark::ClobberMemory();
    if (freshOut) {
      std::unique_ptr<uint8_t[]> fresh(new uint8_t[outBytes]);
      std::memcpy(fresh.get(), records.data(), outBytes);
      benchmark::DoNotOptimize(fresh.get());
      benchmark::ClobberMemory();
    } else {
      std::memcpy(out.data(), records.data(), outBytes);
      benchmark::ClobberMemory();
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

// Decodes the same answer over and over. With reuse, one answer object
// serves every round, as the handler's per-thread answer does: its record
// storage is allocated once and written over. Without, each round decodes
// into a new answer object (the first answer a handler thread sees).
template <typename Answer, typename Decode>
void RunDecode(benchmark::State& state, const qvsim::Bytes& body, size_t recordSize, bool reuse,
               Decode decode) {
  const size_t n = static_cast<size_t>(state.range(0));
  int64_t rounds = 0;
  Answer kept;
  if (reuse) decode(body.data(), static_cast<uint32_t>(body.size()), kept);
  g_allocations = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    g_counting = true;
    if (reuse) {
      decode(body.data(), static_cast<uint32_t>(body.size()), kept);
      benchmark::DoNotOptimize(kept);
    } else {
      Answer answer;
      decode(body.data(), static_cast<uint32_t>(body.size()), answer);
      benchmark::DoNotOptimize(answer);
    }
    g_counting = false;
    benchmark::ClobberMemory();
    ++rounds;
  }
  const double decodeSeconds =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(rounds);
  const int boundRounds = static_cast<int>(std::max<int64_t>(3, std::min<int64_t>(rounds, 2000)));
  const double bound = CopyBoundSeconds(body, n * recordSize, boundRounds, !reuse);
  state.SetItemsProcessed(rounds * static_cast<int64_t>(n));
  state.counters["ns_per_record"] = decodeSeconds * 1e9 / static_cast<double>(n);
  state.counters["bound_ns_per_record"] = bound * 1e9 / static_cast<double>(n);
  state.counters["bound_ratio"] = bound / decodeSeconds;
  state.counters["allocs_per_answer"] =
      g_counterActive ? static_cast<double>(g_allocations.load()) / static_cast<double>(rounds)
                      : -1.0;
}

// The handler's decoder (the fastest path the processor has).
bool DecodeTicks(const uint8_t* body, uint32_t length, TickHistoryAnswer& answer) {
  return DecodeTickHistoryAnswer(body, length, answer);
}

// Steady state of the handler: storage kept from the previous answer.
void BM_BarDecode(benchmark::State& state) {
  RunDecode<BarHistoryAnswer>(state, BarBody(static_cast<size_t>(state.range(0))),
                              sizeof(_QVBARHISTORY_RECORD), true, &DecodeBarHistoryAnswer);
}
BENCHMARK(BM_BarDecode)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_TickDecode(benchmark::State& state) {
  RunDecode<TickHistoryAnswer>(state, TickBody(static_cast<size_t>(state.range(0))),
                               sizeof(_QVTICKHISTORY_RECORD), true, DecodeTicks);
}
BENCHMARK(BM_TickDecode)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A first answer: fresh storage for the decoder and for the bound alike.
void BM_BarDecodeFreshStorage(benchmark::State& state) {
  RunDecode<BarHistoryAnswer>(state, BarBody(static_cast<size_t>(state.range(0))),
                              sizeof(_QVBARHISTORY_RECORD), false, &DecodeBarHistoryAnswer);
}
BENCHMARK(BM_BarDecodeFreshStorage)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

void BM_TickDecodeFreshStorage(benchmark::State& state) {
  RunDecode<TickHistoryAnswer>(state, TickBody(static_cast<size_t>(state.range(0))),
                               sizeof(_QVTICKHISTORY_RECORD), false, DecodeTicks);
}
BENCHMARK(BM_TickDecodeFreshStorage)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// --- end to end ---

std::mutex g_mutex;
std::condition_variable g_done;
uint32_t g_received = 0;
bool g_called = false;

void OnBars(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* response,
            _QVBARHISTORY_RECORD*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_received = response->recordCount;
  g_called = true;
  g_done.notify_all();
}

void OnStatus(uint64_t, QVSessionStatusType) {}

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_MillionBarsOverLoopback(benchmark::State& state) {
  const uint32_t kBars = static_cast<uint32_t>(state.range(0));
  QVInitAPI();
  {
    qvsim::Server server;
    qvsim::HistoryService history(server);
    history.SetSeed(3);
    const uint64_t session = QVCreateSession();
    QVInitSession(session, "127.0.0.1", "", server.Port(), "", &OnStatus, false);
    server.WaitForConnections(1, std::chrono::seconds(5));
    _QVSYMBOL symbol{};
    symbol.symbol[0] = u'M';
    symbol.symbolType = 'S';
    // One answer first, so the server's encoded answer is cached and the
    // connection is up.
    bool ok = true;
    auto once = [&]() {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_called = false;
      }
      const uint64_t id = QVCreateBarHistoryDbRequest(session, symbol, QVBarHistoryIntraday, 1,
                                                      kBars, false, &OnBars);
      const auto start = Clock::now();
      QVSendRequest(session, id, 60000, nullptr);
      std::unique_lock<std::mutex> lock(g_mutex);
      ok = g_done.wait_for(lock, std::chrono::seconds(60), [] { return g_called; }) && ok;
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    once();
    for (auto _ : state) state.SetIterationTime(once());
    state.counters["bars"] = g_received;
    state.counters["peak_rss_MiB"] = PeakResidentMiB();
    state.counters["answer_MiB"] = (113.0 + 36.0 * kBars) / (1024.0 * 1024.0);
    if (!ok || g_received != kBars) state.SkipWithError("the answer did not come whole");
    QVShutdownSession(session);
    QVDestroySession(session);
  }
  QVShutdownAPI();
}
// 2,000,000 bars make one frame of some 69 MiB. Peak memory is that of the
// whole process (the simulated server's copies of the answer included), so
// run one size at a time to read it.
BENCHMARK(BM_MillionBarsOverLoopback)
    ->Arg(1'000'000)
    ->Arg(2'000'000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
