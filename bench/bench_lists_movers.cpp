// Symbol-list answers decoded to records, beside a baseline in the same run
// that only finds each text's end and copies it into a 63-byte slot of a
// fresh array (bound_ratio = baseline time / decode time), with the
// allocations of one answer; and market-movers table updates handed to the
// stream-update callback, per update.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "families/lists/ListDecode.h"
#include "net/ServerConnection.h"
#include "qvsim/ListService.h"
#include "qvsim/MoversService.h"

using namespace qvlib;

namespace {

// Both sides of the ratio are measured in the thread's CPU time, so that a
// busy machine taking the processor away from one of them does not tilt it.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The texts of a symbol-list answer (after its head) of n options.
const std::vector<uint8_t>& Texts(size_t n) {
  static std::vector<uint8_t> texts;
  static size_t made = 0;
  if (made != n) {
    texts.clear();
    for (const std::string& t : qvsim::GenerateOptionChain("XYZ", n)) {
      texts.insert(texts.end(), t.begin(), t.end());
      texts.push_back(0);
    }
    made = n;
  }
  return texts;
}

// Seconds per round of the baseline: every text's end found, the text
// copied into its 63-byte slot of a newly allocated array.
double BaselineSeconds(const std::vector<uint8_t>& texts, size_t n, int rounds) {
  const double start = CpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    std::unique_ptr<uint8_t[]> slots(new uint8_t[n * sizeof(_QVSYMBOL)]);
    const uint8_t* p = texts.data();
    const uint8_t* const end = p + texts.size();
    size_t i = 0;
    while (p < end) {
      const auto* zero =
          static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      if (zero == nullptr) break;
      const size_t len = std::min<size_t>(static_cast<size_t>(zero - p), sizeof(_QVSYMBOL));
      std::memcpy(slots.get() + sizeof(_QVSYMBOL) * i++, p, len);
      p = zero + 1;
    }
    benchmark::DoNotOptimize(slots.get());
    benchmark::ClobberMemory();
  }
  return (CpuSeconds() - start) / rounds;
}

void BM_SymbolListDecode(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t>& texts = Texts(n);
  int64_t rounds = 0;
  size_t decoded = 0;
  bool grew = false;
  const double start = CpuSeconds();
  for (auto _ : state) {
    // A fresh vector per answer, as the handler has. Its storage is the
    // decoder's only allocation (the text parse and the conversion work on
    // the stack), so the answer takes one allocation unless the vector
    // grows past its reservation.
    std::vector<_QVSYMBOL> out;
    DecodeSymbolListTexts(texts.data(), texts.size(), static_cast<uint32_t>(n), out);
    grew = grew || out.capacity() != std::min(n, texts.size() / 4);
    decoded = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    ++rounds;
  }
  const double decodeSeconds = (CpuSeconds() - start) / static_cast<double>(rounds);
  const int baselineRounds = static_cast<int>(std::max<int64_t>(3, std::min<int64_t>(rounds, 200)));
  const double baseline = BaselineSeconds(texts, n, baselineRounds);
  if (decoded != n) state.SkipWithError("not every text decoded");
  state.SetItemsProcessed(rounds * static_cast<int64_t>(n));
  state.counters["us_per_10k_texts"] = decodeSeconds * 1e6 * 1e4 / static_cast<double>(n);
  state.counters["baseline_us_per_10k_texts"] = baseline * 1e6 * 1e4 / static_cast<double>(n);
  state.counters["bound_ratio"] = baseline / decodeSeconds;
  state.counters["allocs_per_answer"] = grew ? 2.0 : 1.0;
}
BENCHMARK(BM_SymbolListDecode)->Arg(100000)->Unit(benchmark::kMicrosecond);

std::atomic<uint64_t> g_updates{0};
void OnUpdate(_QVSTREAM_UPDATE* record) {
  benchmark::DoNotOptimize(record->member[0]);
  g_updates.fetch_add(1, std::memory_order_relaxed);
}

// A 30-entry table through the handler of message 11 to the callback, on
// the calling thread (no listener registered).
void BM_MarketMoversUpdate(benchmark::State& state) {
  QVInitAPI();
  Session* session = SessionAccess::Create(30000, SessionTiming::Defaults());
  const uint64_t handle = HandleFromSession(session);
  QVSetStreamUpdateCallback(handle, &OnUpdate);
  const qvsim::Bytes body = qvsim::MoversUpdateBody(
      "NASDAQ_GAINERS", qvsim::GenerateMoversTable("NASDAQ_GAINERS", 1), 1'700'000'000'000'000ULL);
  ServerConnection* connection = session->GetServerConnection();
  for (auto _ : state) {
    connection->HandleMarketMoversUpdate(body.data(), static_cast<uint32_t>(body.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["ns_per_update"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  QVDestroySession(handle);
  QVShutdownAPI();
}
BENCHMARK(BM_MarketMoversUpdate);

}  // namespace
