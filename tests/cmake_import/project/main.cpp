// Uses the exported session classes directly, then logs in to the server at
// 127.0.0.1:PORT with the given password, asks for bars and subscribes to
// one symbol's quotes and trades; exits 0 once the login succeeded, the bars
// arrived and a quote and a trade came in.
//
//   import_check PORT PASSWORD
#include <QuorvelServerAPI.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Callbacks record what the server sent in these atomics, and main polls them through WaitFor: the
// login goes out only once connected, the bar and stream requests only once the login is accepted.
// SessionClassesWork runs before that, on a session of its own that is never started. Fail prints
// the reason and supplies the exit code 1.
std::atomic<bool> g_connected{false};
// Zero means no answer yet; main accepts only 1 as success.
std::atomic<int> g_login{0};
// Starts at -1 so that an answer with zero bars still ends the wait and then fails the count
// check.
std::atomic<int> g_bars{-1};
std::atomic<bool> g_quote{false};
std::atomic<bool> g_trade{false};

void OnStatus(uint64_t, QVSessionStatusType status) {
  if (status == QVSessionStatusConnected) g_connected = true;
}

void OnLogin(uint64_t, uint64_t, _QVLOGIN_RESPONSE* r) {
  g_login = static_cast<int>(r->loginResult);
}

void OnBars(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* response,
            _QVBARHISTORY_RECORD* records) {
  QVBarHistoryDbResponseParser bars(response, records);
  g_bars = static_cast<int>(bars.GetRecordCount());
}

void OnUpdate(_QVSTREAM_UPDATE* u) {
  if (u->updateType == QVStreamUpdateTypeQuote) g_quote = true;
  if (u->updateType == QVStreamUpdateTypeTrade) g_trade = true;
}

// A generous bound: the program runs on a loaded machine.
template <typename Pred>
bool WaitFor(Pred pred) {
  // The predicate is tested before the deadline in each round, so a condition met during the last
  // sleep still counts.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each char becomes one QVWCHAR with no decoding, so the text is expected to be plain ASCII.
std::basic_string<QVWCHAR> Wide(const char* text) {
  std::basic_string<QVWCHAR> out;
  for (const char* p = text; *p != 0; ++p) out.push_back(static_cast<QVWCHAR>(*p));
  return out;
}

int Fail(const char* what) {
  std::fprintf(stderr, "import_check: %s\n", what);
  return 1;
}

}  // namespace

// The exported Session and ServerConnection, used directly: a session made
// without the handle functions, its connection not started.
bool SessionClassesWork() {
  Session direct;
  ServerConnection* connection = direct.GetServerConnection();
  if (connection == nullptr || connection->GetSession() != &direct) return false;
  // The || operands run left to right, so the two NextRequestId calls must yield 1 and then 2;
  // another call before them would break the check.
  if (direct.GetTimeout() != 30000 || direct.NextRequestId() != 1 || direct.NextRequestId() != 2) {
    return false;
  }
  const uint8_t body[1] = {0};
  // With the connection not started, nothing may have been counted as received, and Send has to
  // report failure.
  return connection->GetReceivedMessageCount(0) == 0 && connection->GetReceivedByteCount() == 0 &&
         !connection->Send(18, body, sizeof body, false);
}

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: import_check PORT PASSWORD");
  const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  if (QVGetAPIVersion() != 6) return Fail("unexpected API version");
  if (!QVInitAPI()) return Fail("QVInitAPI failed");
  if (!SessionClassesWork()) return Fail("the exported session classes do not work");
  const uint64_t session = QVCreateSession();
  _QVGUID id{};
  QVSetAPIUserId(session, &id);
  QVSetStreamUpdateCallback(session, &OnUpdate);
  if (!QVInitSession(session, "127.0.0.1", "", port, "America/New_York", &OnStatus, true)) {
    return Fail("QVInitSession failed");
  }
  // From here on a failure is kept in rc instead of returned, so that the session is still shut
  // down and destroyed, and the API shut down, on each path.
  int rc = 0;
  if (!WaitFor([] { return g_connected.load(); })) {
    rc = Fail("no connection");
  } else {
    const auto user = Wide("import-check");
    const auto password = Wide(argv[2]);
    const uint64_t login = QVCreateLoginRequest(session, user.c_str(), password.c_str(), &OnLogin);
    QVSendRequest(session, login, 30000, nullptr);
    // Any non-zero result ends the wait, so a refused login fails at once instead of after the
    // full 60 seconds.
    if (!WaitFor([] { return g_login.load() != 0; }) || g_login != 1) {
      rc = Fail("login failed");
    } else {
      // Zero-filled first, so the text ends after the three letters set below.
      _QVSYMBOL symbol{};
      symbol.symbol[0] = 'X';
      symbol.symbol[1] = 'Y';
      symbol.symbol[2] = 'Z';
      symbol.symbolType = 'S';
      symbol.exchange = ' ';
      symbol.country = 'U';
      const uint64_t bars =
          QVCreateBarHistoryDbRequest(session, symbol, QVBarHistoryDaily, 0, 10, false, &OnBars);
      QVSendRequest(session, bars, 30000, nullptr);
      // No response callback is passed, so the subscription shows its success only when OnUpdate
      // has set both g_quote and g_trade.
      const uint64_t stream =
          QVCreateQuoteStreamRequest(session, &symbol, 1, QVStreamRequestSubscribe, nullptr);
      QVSendRequest(session, stream, 30000, nullptr);
      // The count must equal the 10 bars requested above; fewer or more is a failure too.
      if (!WaitFor([] { return g_bars.load() >= 0; }) || g_bars != 10) {
        rc = Fail("no bars");
      } else if (!WaitFor([] { return g_quote && g_trade; })) {
        rc = Fail("no stream updates");
      }
    }
  }
  QVShutdownSession(session);
  QVDestroySession(session);
  QVShutdownAPI();
  if (rc == 0) std::printf("import_check: logged in, 10 bars, a quote and a trade\n");
  return rc;
}
