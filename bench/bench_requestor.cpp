// Send-and-answer pairs through QuorvelServerRequestor against the same
// requests sent with the free functions, over loopback to the simulated
// server, in alternating rounds of one run (the ratio is what counts: the
// registry must not be what limits an application).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "QuorvelServerAPI.h"
#include "qvsim/HistoryService.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_answers, which the library's delivering thread raises and the benchmark thread reads.
// The count runs on through all rounds and is never reset.
std::mutex g_mutex;
std::condition_variable g_answered;
uint64_t g_answers = 0;

void Answered() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_answers;
  }
  // Notified after the lock is released, so the woken waiter need not block on g_mutex again.
  g_answered.notify_all();
}

// Waits until the running total reaches n. The predicate is tested before sleeping, so an answer
// that came before this call is not missed; false after 10 seconds without it.
bool WaitForAnswers(uint64_t n) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_answered.wait_for(lock, std::chrono::seconds(10), [&] { return g_answers >= n; });
}

void OnBars(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE*, _QVBARHISTORY_RECORD*) {
  Answered();
}

// Its handler does the same work as OnBars, so the two paths differ only in how the request is
// sent and its answer routed.
class BenchRequestor : public QuorvelServerRequestor {
 public:
  using QuorvelServerRequestor::QuorvelServerRequestor;

 protected:
  void OnQVBarHistoryDbResponse(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* const,
                                _QVBARHISTORY_RECORD* const) override {
    Answered();
  }
};

void OnStatus(uint64_t, QVSessionStatusType) {}

void BM_RequestorAgainstFreeFunctions(benchmark::State& state) {
  constexpr int kPairs = 400;  // per round, each sent once the previous is answered
  constexpr int kRounds = 15;
  QVInitAPI();
  {
    qvsim::Server server;
    qvsim::HistoryService history(server);
    history.SetBarCount(1);
    const uint64_t session = QVCreateSession();
    QVInitSession(session, "127.0.0.1", "", server.Port(), "", &OnStatus, false);
    server.WaitForConnections(1, std::chrono::seconds(5));
    _QVSYMBOL symbol{};
    symbol.symbol[0] = u'M';
    symbol.symbolType = 'S';
    BenchRequestor requestor(session);
    bool ok = true;
    auto round = [&](bool throughRequestor) {
      uint64_t expected;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Targets build on the total so far: after 800 answers, this round waits for 801 up to
        // 1200.
        expected = g_answers;
      }
      const auto start = Clock::now();
      for (int i = 0; i < kPairs; ++i) {
        if (throughRequestor) {
          // The send stands left of &&, so it still happens once ok is false.
          ok = requestor.SendQVBarHistoryDbRequest(symbol, QVBarHistoryIntraday, 1, 1, false,
                                                   30000) != 0 &&
               ok;
        } else {
          const uint64_t id = QVCreateBarHistoryDbRequest(session, symbol, QVBarHistoryIntraday, 1,
                                                          1, false, &OnBars);
          ok = QVSendRequest(session, id, 30000, nullptr) && ok;
        }
        // Waiting here keeps one request outstanding at a time, below the per-type limit that
        // would hold further ones back.
        ok = WaitForAnswers(++expected) && ok;
      }
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // One round of each kind first, its time discarded, so that start-up costs stay out of the
    // medians.
    round(false);
    round(true);
    std::vector<double> viaFree, viaRequestor;
    for (auto _ : state) {
      for (int r = 0; r < kRounds; ++r) {
        viaFree.push_back(round(false));
        viaRequestor.push_back(round(true));
      }
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      // With 15 rounds this is index 7, the middle one.
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double freeRate = kPairs / median(viaFree);
    const double requestorRate = kPairs / median(viaRequestor);
    state.counters["free_pairs_per_s"] = freeRate;
    state.counters["requestor_pairs_per_s"] = requestorRate;
    state.counters["ratio"] = requestorRate / freeRate;
    if (!ok) state.SkipWithError("a request was not answered");
    QVShutdownSession(session);
    QVDestroySession(session);
  }
  // The inner block has ended, so the requestor is already destroyed, as it must be before the API
  // shuts down.
  QVShutdownAPI();
}
BENCHMARK(BM_RequestorAgainstFreeFunctions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
