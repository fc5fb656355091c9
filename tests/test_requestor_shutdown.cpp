// Requestors destroyed after QVShutdownAPI while one of their handlers still
// runs on the session's network thread: the destruction waits for the
// handler, so the handler never reads a freed object. One case per
// requestor class; each handler is held on a latch until the object is
// either gone (the fault) or its destruction waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/Registries.h"
#include "qvsim/AlertService.h"
#include "qvsim/HistoryService.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using namespace std::chrono_literals;

_QVSYMBOL Stock(const char* text) {
  _QVSYMBOL s{};
  for (size_t i = 0; text[i] != 0 && i < 30; ++i) s.symbol[i] = static_cast<QVWCHAR>(text[i]);
  s.symbolType = 'S';
  s.exchange = 'Q';
  s.country = 'U';
  return s;
}

// The latch a handler waits on, and what the handler found when let go.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> freed{false};     // the object's storage was given back
  std::atomic<bool> sawFreed{false};  // the handler went on after that
  std::atomic<bool> finished{false};  // the handler returned

  void Hold() {
    entered.set_value();
    released.wait();
  }
};
Gate* g_gate = nullptr;

// Each probe's handler holds on the gate, then reads and writes its own
// member: after a free, ASan reports the use and the gate records it.
class ServerProbe : public QuorvelServerRequestor {
 public:
  using QuorvelServerRequestor::QuorvelServerRequestor;
  ~ServerProbe() override { CloseAllQVRequests(); }
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) {
    g_gate->freed = true;
    ::operator delete(p);
  }
  uint64_t Send() {
    return SendQVBarHistoryDbRequest(Stock("IBM"), QVBarHistoryType(1), 0, 1, false, 30000);
  }

 protected:
  void OnQVBarHistoryDbResponse(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* const,
                                _QVBARHISTORY_RECORD* const) override {
    g_gate->Hold();
    g_gate->sawFreed = g_gate->freed.load();
    ++calls_;
    g_gate->finished = true;
  }

 private:
  std::atomic<int> calls_{0};
};

class AlertsProbe : public QuorvelAlertsRequestor {
 public:
  using QuorvelAlertsRequestor::QuorvelAlertsRequestor;
  ~AlertsProbe() override { CloseAllQVAlertRequests(); }
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) {
    g_gate->freed = true;
    ::operator delete(p);
  }
  uint64_t Send() {
    _QVSYMBOL s = Stock("IBM");
    return SendQVAlertHistoryRequest(&s, 1, nullptr, 0, nullptr, 0, {}, {}, 0, 0, 30000);
  }

 protected:
  void OnQVAlertHistoryResponse(uint64_t, _QVALERT_HISTORY_RESPONSE*) override {
    g_gate->Hold();
    g_gate->sawFreed = g_gate->freed.load();
    ++calls_;
    g_gate->finished = true;
  }

 private:
  std::atomic<int> calls_{0};
};

class RequestorShutdownTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    history_.SetBarCount(1);
    session_ = MakeSession();
    ASSERT_TRUE(Start(session_, server_.Port()));
    ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
    g_gate = &gate_;
  }
  void TearDown() override {
    // Initialised again, so that the fixture can destroy the session.
    QVInitAPI();
    ApiTest::TearDown();
    g_gate = nullptr;
  }

  // The object's handler runs on the network thread and is held there while
  // the API shuts down; the object is then destroyed on another thread.
  template <typename Probe, typename Base>
  void DestroyAfterShutdownWhileItsHandlerRuns() {
    auto* probe = new Probe(session_);
    const Base* base = probe;
    ASSERT_NE(probe->Send(), 0u);
    ASSERT_EQ(gate_.entered.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(QVShutdownAPI());
    std::thread destroyer([probe] { delete probe; });
    // Let go once the object is freed or its destruction waits for the
    // handler, whichever this build does.
    const bool either = qvtest::WaitUntil(
        [&] { return gate_.freed.load() || RunningHandlers<Base>::Get().IsWaitedFor(base); });
    gate_.release.set_value();
    destroyer.join();
    const bool finishedFirst = gate_.finished.load();
    // Where the destruction did not wait, the handler is not left running
    // past the test.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return gate_.finished.load(); }));
    ASSERT_TRUE(either);
    EXPECT_TRUE(finishedFirst);
    EXPECT_TRUE(gate_.freed.load());
    EXPECT_FALSE(gate_.sawFreed.load());
  }

  qvsim::Server server_;
  qvsim::HistoryService history_{server_};
  qvsim::AlertService alerts_{server_};
  uint64_t session_ = 0;
  Gate gate_;
};

TEST_F(RequestorShutdownTest, ServerRequestorDestroyedAfterShutdownWaitsForItsHandler) {
  DestroyAfterShutdownWhileItsHandlerRuns<ServerProbe, QuorvelServerRequestor>();
}

TEST_F(RequestorShutdownTest, AlertsRequestorDestroyedAfterShutdownWaitsForItsHandler) {
  DestroyAfterShutdownWhileItsHandlerRuns<AlertsProbe, QuorvelAlertsRequestor>();
}

}  // namespace
