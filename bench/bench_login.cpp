// Cost of building a login request against the number of logins still
// outstanding in the session's table: each offered key stays with its own
// request, so the cost must not grow with that number. Arg(0) is the
// baseline of the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "requests/Requests.h"

namespace {

const QVWCHAR* Text(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

void BM_LoginBuildWithOutstanding(benchmark::State& state) {
  QVInitAPI();
  const uint64_t session = QVCreateSession();
  for (int64_t i = 0; i < state.range(0); ++i) {
    QVCreateLoginRequest(session, Text(u"user"), Text(u"password"), nullptr);
  }
  for (auto _ : state) {
    const uint64_t id = QVCreateLoginRequest(session, Text(u"user"), Text(u"password"), nullptr);
    benchmark::DoNotOptimize(id);
    QVCloseRequest(session, id);
  }
  QVDestroySession(session);
  QVShutdownAPI();
}
BENCHMARK(BM_LoginBuildWithOutstanding)->Arg(0)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
