// The qvsim program as an application's tests meet it: its arguments, the
// server time it gives, what it leaves unanswered before a successful
// login, the scale of one symbol's bars, ticks and quotes, and (outside
// Windows) the program itself stopped by a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/Program.h"
#include "qvsim/WireEncode.h"
#include "support/TestSupport.h"

#if !defined(_WIN32) && defined(QV_QVSIM_PATH)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
// The spawned qvsim inherits this process's environment: the array is handed to posix_spawn as it
// is. POSIX asks the program to declare it itself.
extern char** environ;
#endif

namespace {

using qvtest::ManualClock;
using qvtest::Recorder;
using namespace std::chrono_literals;

// Packed record fields are compared by value, never by reference.
template <typename T>
T V(T v) {
  // The parameter is a copy with normal alignment. The gtest macros bind their arguments to const
  // references, which a packed field cannot give directly, so a field goes through V first.
  return v;
}

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

// The value-initialised struct leaves unused characters zero. Text of exactly 30 characters fills
// the field and leaves no terminator, and longer text is cut there.
_QVSYMBOL Symbol(const char* text) {
  _QVSYMBOL s{};
  for (size_t i = 0; text[i] != 0 && i < 30; ++i) s.symbol[i] = static_cast<QVWCHAR>(text[i]);
  s.symbolType = 'S';
  s.exchange = ' ';
  s.country = 'U';
  return s;
}

// The bound of 30 comes first because a full symbol field has no terminating zero to stop at.
std::string Text(const _QVSYMBOL& s) {
  std::string out;
  for (size_t i = 0; i < 30 && s.symbol[i] != 0; ++i) out.push_back(static_cast<char>(s.symbol[i]));
  return out;
}

uint64_t Micros(const _QVTIME& t) { return Helpers::QVTimeToEpochMicros(t); }

// The program's clock in these tests.
std::atomic<uint64_t> g_now{0};
// The program gets this function's address and calls it for the time, so a test moves the
// program's time by storing to g_now. It is atomic so that the store may happen while the program
// runs.
uint64_t Now() { return g_now.load(); }

// One answer to a bar request, copied out of the callback's arguments so that a test can read it
// after the callback has returned.
struct Bars {
  std::string symbol;
  uint32_t status = 0;
  std::vector<_QVBARHISTORY_RECORD> records;
};
struct Ticks {
  std::string symbol;
  std::vector<_QVTICKHISTORY_RECORD> records;
};

// Everything the callbacks saw.
struct Capture {
  // Guards every other member: callbacks write while the test polls. It is not recursive, so code
  // that holds it must not call Answered or LogIn.
  std::mutex mutex;
  std::vector<_QVLOGIN_RESPONSE> logins;
  std::map<uint64_t, Bars> bars;
  std::map<uint64_t, Ticks> ticks;
  std::set<uint64_t> answered;  // snapshots, quote and book streams
  std::vector<_QVQUOTESTREAM_QUOTE_UPDATE> quotes;
  std::vector<_QVQUOTESTREAM_TRADE_UPDATE> trades;
  std::vector<_QVBOOK_ADD_UPDATE> books;
  std::set<uint64_t> timedOut;
};
// Global because the callbacks are plain functions with no context argument. SetUp empties it
// before each test.
Capture g_capture;

// Failed logins are recorded too. LogIn recognises its answer by the growth of this list.
void OnLogin(uint64_t, uint64_t, _QVLOGIN_RESPONSE* r) {
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  g_capture.logins.push_back(*r);
}

void OnBars(uint64_t id, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* r,
            _QVBARHISTORY_RECORD* records) {
  // The copy is built before the lock is taken, so only the move into the map happens under it.
  Bars b;
  b.symbol = Text(r->symbol);
  b.status = V(r->symbolStatus);
  // With a null record pointer the list stays empty, but the entry is still made below, so an
  // answer without records counts as an answer.
  if (records != nullptr) b.records.assign(records, records + V(r->recordCount));
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  g_capture.bars[id] = std::move(b);
}

void OnTicks(uint64_t id, QVTickHistoryResponseType, _QVTICKHISTORY_RESPONSE* r,
             _QVTICKHISTORY_RECORD* records) {
  Ticks t;
  t.symbol = Text(r->symbol);
  if (records != nullptr) t.records.assign(records, records + V(r->recordCount));
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  g_capture.ticks[id] = std::move(t);
}

// Only the request id is kept, since the login test asks whether anything came back and not what
// it held.
void Answered(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  g_capture.answered.insert(id);
}
void OnSnapshot(uint64_t id, QVSnapshotDbResponseType, _QVSNAPSHOTDB_RESPONSE*, uint32_t) {
  Answered(id);
}
void OnQuoteStream(uint64_t id, QVStreamResponseType, _QVQUOTESTREAM_RESPONSE*, uint32_t) {
  Answered(id);
}
void OnBookStream(uint64_t id, QVStreamResponseType, QVFeedSourceType) { Answered(id); }

// The updateType tells which member of the update is filled, so just that one is copied. Update
// types other than these three are dropped.
void OnUpdate(_QVSTREAM_UPDATE* u) {
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  if (u->updateType == QVStreamUpdateTypeQuote) g_capture.quotes.push_back(u->quote);
  if (u->updateType == QVStreamUpdateTypeTrade) g_capture.trades.push_back(u->trade);
  if (u->updateType == QVStreamUpdateTypeBookAdd) g_capture.books.push_back(u->bookAdd);
}

void OnTimeout(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  g_capture.timedOut.insert(id);
}

// A test calls StartProgram first, then Connect, which needs the program's port, then LogIn. The
// program's time is g_now and the client's time-outs run on ManualClock; the two move
// independently.
class QvsimProgramTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The manual clock outlives a test, so it is put back to one starting value in case an earlier
    // test advanced it.
    ManualClock::Set(1'000'000);
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.logins.clear();
    g_capture.bars.clear();
    g_capture.ticks.clear();
    g_capture.answered.clear();
    g_capture.quotes.clear();
    g_capture.trades.clear();
    g_capture.books.clear();
    g_capture.timedOut.clear();
  }
  void TearDown() override {
    // The program is destroyed after the base class's tear-down; the other order would take the
    // server away while sessions of the test may still be connected to it.
    ApiTest::TearDown();
    program_.reset();
  }

  void StartProgram(uint64_t startTime) {
    // Set before the program is built, so that a time read during construction is already the
    // test's.
    g_now = startTime;
    // The password stays at its default, "qvsim", which is what the tests log in with.
    qvsim::ProgramOptions options;
    options.updatesMs = 1000;
    program_ = std::make_unique<qvsim::Program>(options, &Now);
  }

  // A session connected to the program; its request time-outs follow the
  // manual clock.
  uint64_t Connect() {
    const uint64_t s = MakeSession(30000, qvtest::FastTiming(true));
    const _QVGUID id{};
    QVSetAPIUserId(s, &id);
    QVSetStreamUpdateCallback(s, &OnUpdate);
    QVSetServerTimeUpdateCallback(s, &Recorder::OnServerTime);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns one.
    // The session is handed back even when the connection failed.
    EXPECT_TRUE(Start(s, program_->Port()));
    EXPECT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
    return s;
  }

  // The login's result (0: no answer).
  uint32_t LogIn(uint64_t s, const char16_t* password) {
    // Counted before the request is sent, so a quick answer is not missed and an older one is not
    // taken for this one. After one failed login the count is 1, and the next call waits for 2.
    size_t before;
    {
      std::lock_guard<std::mutex> lock(g_capture.mutex);
      before = g_capture.logins.size();
    }
    const uint64_t id = QVCreateLoginRequest(s, Q(u"user"), Q(password), &OnLogin);
    EXPECT_TRUE(QVSendRequest(s, id, 30000, nullptr));
    if (!qvtest::WaitUntil([&] {
          std::lock_guard<std::mutex> lock(g_capture.mutex);
          return g_capture.logins.size() > before;
        })) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    // The last entry is this call's answer as long as one login at a time is under way on all
    // sessions, since the list does not record who asked.
    return V(g_capture.logins.back().loginResult);
  }

  // Returns once the client has handled whatever the program sent in
  // answer to the frames sent before: a frame no service answers goes
  // behind them, and once the program has read it, their answers are
  // queued; the server time queued next reaches the client after them.
  void Settle(uint64_t s) {
    static const uint8_t body[1] = {0};
    // The wait below is for a total of such frames, not for one more. The login test settles twice
    // in each of two passes, so it waits for 1, 2, 3 and 4. Program and counter both start afresh
    // with each test, which keeps them in step.
    const size_t seen = ++barriers_;
    ASSERT_TRUE(SessionOf(s)->GetServerConnection()->Send(kUnserved, body, 1, false));
    ASSERT_TRUE(program_->GetServer().WaitForFramesOfType(kUnserved, seen, 5000ms));
    // Taken before sending, so that the wait ends on a server time that arrived later than this
    // point.
    const size_t times = Recorder::Get().ServerTimes().size();
    program_->SendServerTime();
    ASSERT_TRUE(Recorder::Get().WaitForServerTimes(times + 1));
  }

  static constexpr uint16_t kUnserved = 999;
  std::unique_ptr<qvsim::Program> program_;
  size_t barriers_ = 0;
};

const uint64_t kMarch4 = qvsim::EpochMicrosFromDate(2024, 3, 4, 15, 0, 0);

// --- arguments ---

TEST(QvsimArguments, BadArgumentsAreNamed) {
  // Each case pairs the arguments with words the error must contain. 99999 does not fit a 16-bit
  // port, "1e3" must not be read as 1, a flag with nothing after it must be told it lacks a value,
  // and a good pair before "--verbose" must not hide it.
  const struct {
    std::vector<const char*> args;
    std::vector<std::string> named;
  } cases[] = {
      {{"--port", "abc"}, {"--port", "abc"}},
      {{"--port", "99999"}, {"--port", "99999"}},
      {{"--port", "-1"}, {"--port", "-1"}},
      {{"--port"}, {"--port", "value"}},
      {{"--updates-ms", "1e3"}, {"--updates-ms", "1e3"}},
      {{"--seed"}, {"--seed", "value"}},
      {{"--password"}, {"--password", "value"}},
      {{"--seed", "1", "--verbose"}, {"--verbose"}},
      {{"5555"}, {"5555"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    qvsim::ProgramOptions options;
    std::string error;
    // The array holds the arguments alone, with no program name in front, so parsing starts at
    // index 0.
    EXPECT_FALSE(qvsim::ParseProgramArguments(static_cast<int>(c.args.size()), c.args.data(),
                                              options, error));
    for (const std::string& word : c.named) EXPECT_NE(error.find(word), std::string::npos) << error;
  }
}

TEST(QvsimArguments, GoodArgumentsAreTaken) {
  // Flags with a value are mixed with one that takes none, which stands last so that looking for
  // its value would run off the end. An interval of 0 is a legal value.
  const char* args[] = {"--port", "5555", "--password",    "pw", "--updates-ms", "0",
                        "--seed", "7",    "--until-signal"};
  qvsim::ProgramOptions options;
  std::string error;
  ASSERT_TRUE(qvsim::ParseProgramArguments(9, args, options, error)) << error;
  EXPECT_EQ(options.port, 5555);
  EXPECT_EQ(options.password, "pw");
  EXPECT_EQ(options.updatesMs, 0u);
  EXPECT_EQ(options.seed, 7u);
  EXPECT_TRUE(options.untilSignal);
  EXPECT_FALSE(options.help);
  qvsim::ProgramOptions defaults;
  // A count of 0 means no element of args is read: parsing nothing succeeds and leaves the
  // defaults, among them the password the other tests log in with.
  ASSERT_TRUE(qvsim::ParseProgramArguments(0, args, defaults, error));
  EXPECT_FALSE(defaults.untilSignal);
  EXPECT_EQ(defaults.password, "qvsim");
}

// --- server time ---

// The login answer carries the time of the login, not of the program's
// start; so does every server-time message.
TEST_F(QvsimProgramTest, ServerTimeIsTheClocksNow) {
  StartProgram(kMarch4);
  // Three days and five seconds past the start, 259,205,000,000 microseconds. An answer built from
  // the start time would be wrong by that much.
  const uint64_t later = kMarch4 + 3 * 86'400'000'000ULL + 5'000'000ULL;
  g_now = later;
  const uint64_t s = Connect();
  ASSERT_EQ(LogIn(s, u"qvsim"), 1u);
  {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    EXPECT_EQ(Micros(g_capture.logins.back().serverTime), later);
  }
  // Moved again after the login, so a time remembered from the login would also fail.
  g_now = later + 60'000'000ULL;
  const size_t times = Recorder::Get().ServerTimes().size();
  program_->SendServerTime();
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(times + 1));
  EXPECT_EQ(Micros(Recorder::Get().ServerTimes().back()), later + 60'000'000ULL);
}

// --- login ---

// A connection that has not logged in, or whose login failed, gets no
// answer and no stream: its requests time out. Once it logs in they are
// answered.
TEST_F(QvsimProgramTest, NothingIsAnsweredBeforeASuccessfulLogin) {
  StartProgram(kMarch4);
  // The cast gives both list elements the same type, which the deduction of the list needs. Null
  // stands for the pass that does not try to log in.
  for (const char16_t* password : {static_cast<const char16_t*>(nullptr), u"wrong"}) {
    SCOPED_TRACE(password == nullptr ? "no login" : "a failed login");
    const uint64_t s = Connect();
    if (password != nullptr) {
      // 3 is the result of a wrong password here, 1 that of a success, and 0 would mean that no
      // answer came.
      ASSERT_EQ(LogIn(s, password), 3u);
    }
    _QVSYMBOL symbol = Symbol("IBM");
    QVColumnType column = static_cast<QVColumnType>(4);
    // One request of each kind the program serves after login, so a check missing from a single
    // service shows up.
    std::vector<uint64_t> ids = {
        QVCreateBarHistoryDbRequest(s, symbol, QVBarHistoryIntraday, 1, 5, false, &OnBars),
        QVCreateTickHistoryDbRequest(s, symbol, true, true, 5, &OnTicks),
        QVCreateSnapshotDbRequest(s, &symbol, 1, &column, 1, &OnSnapshot),
        QVCreateQuoteStreamRequest(s, &symbol, 1, QVStreamRequestSubscribe, &OnQuoteStream),
        QVCreateBookStreamRequest(s, symbol, QVStreamRequestSubscribe, &OnBookStream),
    };
    // The time-out runs on the manual clock, so however long the steps below take, none of these
    // expires before Advance is called.
    for (uint64_t id : ids) ASSERT_TRUE(QVSendRequest(s, id, 1000, &OnTimeout));
    // The program must have read the subscriptions before the rounds run, or the absence of
    // updates would prove nothing.
    Settle(s);
    // Two rounds: the second is the first that serves what was subscribed
    // before it.
    program_->SendUpdates();
    program_->SendUpdates();
    // Anything the two rounds sent has now reached the callbacks, so empty containers mean that
    // nothing was sent and not that it is still on its way.
    Settle(s);
    {
      std::lock_guard<std::mutex> lock(g_capture.mutex);
      EXPECT_TRUE(g_capture.bars.empty());
      EXPECT_TRUE(g_capture.ticks.empty());
      EXPECT_TRUE(g_capture.answered.empty());
      EXPECT_TRUE(g_capture.quotes.empty());
      EXPECT_TRUE(g_capture.trades.empty());
      EXPECT_TRUE(g_capture.books.empty());
    }
    ManualClock::Advance(2);
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(g_capture.mutex);
      // Compared with the number of requests, so every one of the five must time out and none may
      // be dropped silently.
      return g_capture.timedOut.size() == ids.size();
    }));

    // The same connection, logged in.
    ASSERT_EQ(LogIn(s, u"qvsim"), 1u);
    // A new request, because the earlier five have already timed out. Its own time-out cannot
    // strike, as the manual clock stands still from here on.
    const uint64_t bars =
        QVCreateBarHistoryDbRequest(s, symbol, QVBarHistoryIntraday, 1, 5, false, &OnBars);
    ASSERT_TRUE(QVSendRequest(s, bars, 30000, nullptr));
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(g_capture.mutex);
      return g_capture.bars.count(bars) == 1;
    }));
    // Shut down before the mutex is taken, since a callback still running needs it. The clearing
    // below matters to the next pass, which expects no bars and exactly five time-outs again.
    QVShutdownSession(s);
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.bars.clear();
    g_capture.timedOut.clear();
  }
}

// --- the market ---

void ExpectCents(const _QVPRICE& p, double low, double high, const char* what) {
  EXPECT_EQ(V(p.precision), 2) << what;
  EXPECT_GE(V(p.value), low) << what;
  EXPECT_LE(V(p.value), high) << what;
  // The price must be a whole number of cents. Binary floating point can put 151.37 * 100 slightly
  // off 15137, hence the tolerance.
  EXPECT_NEAR(V(p.value) * 100, std::round(V(p.value) * 100), 1e-6) << what;
}

// One symbol's bars (of every request form), ticks and stream quotes sit
// around one price, and another symbol's around another; bars are whole,
// with plausible volumes and times in the range asked for.
TEST_F(QvsimProgramTest, BarsTicksAndQuotesOfASymbolAgreeInScale) {
  StartProgram(kMarch4);
  const uint64_t s = Connect();
  ASSERT_EQ(LogIn(s, u"qvsim"), 1u);
  const uint64_t kMinute = 60'000'000ULL, kDay = 86'400'000'000ULL;
  // 15:17:30, on purpose not on a bar boundary of any length used below. The range from..to is
  // then 13:17:30 to 14:17:30.
  const uint64_t now = kMarch4 + 17 * kMinute + 30'000'000ULL;
  g_now = now;
  const _QVTIME from = Helpers::EpochMicrosToQVTime(now - 120 * kMinute);
  const _QVTIME to = Helpers::EpochMicrosToQVTime(now - 60 * kMinute);
  const _QVTIME start = Helpers::EpochMicrosToQVTime(now - 3 * kDay);

  // One request with what its answer must satisfy, so that all request forms go through the same
  // checking loops.
  struct Asked {
    uint64_t id;
    uint64_t first, last;  // the range the times must lie in
    size_t count;          // 0: any
    uint64_t step;         // bars only
    bool tradesOnly;       // ticks only
  };
  std::map<std::string, double> mids;
  for (const char* text : {"IBM", "ZQXW"}) {
    SCOPED_TRACE(text);
    _QVSYMBOL symbol = Symbol(text);
    const uint64_t stream =
        QVCreateQuoteStreamRequest(s, &symbol, 1, QVStreamRequestSubscribe, &OnQuoteStream);
    // The counts fix where bars lie. Thirteen bars five minutes apart span 12 * 5 = 60 minutes, so
    // the range form must start exactly at from and end exactly at to. Ten daily bars a full day
    // apart mean weekends are not skipped. The cursor form runs forward: 20 bars of 15 minutes
    // span 285 of the 300 minutes allowed.
    std::vector<Asked> bars = {
        {QVCreateBarHistoryDbRequest(s, symbol, QVBarHistoryIntraday, 1, 30, false, &OnBars),
         now - 31 * kMinute, now, 30, kMinute, false},
        {QVCreateBarHistoryDbRequest(s, symbol, QVBarHistoryDaily, 0, 10, false, &OnBars),
         now - 11 * kDay, now, 10, kDay, false},
        {QVCreateBarHistoryDbRequest(s, symbol, QVBarHistoryIntraday, 5, from, to, false, &OnBars),
         Micros(from), Micros(to), 13, 5 * kMinute, false},
        {QVCreateBarHistoryDbRequest(s, symbol, QVBarHistoryIntraday, 15, start, 20,
                                     static_cast<QVCursorType>(1), false, &OnBars),
         Micros(start), Micros(start) + 20 * 15 * kMinute, 20, 15 * kMinute, false},
    };
    std::vector<Asked> ticks = {
        {QVCreateTickHistoryDbRequest(s, symbol, true, true, 200, &OnTicks), now - kDay, now, 200,
         0, false},
        {QVCreateTickHistoryDbRequest(s, symbol, true, false, from, to, &OnTicks), Micros(from),
         Micros(to), 0, 0, true},
    };
    ASSERT_TRUE(QVSendRequest(s, stream, 30000, nullptr));
    for (const Asked& a : bars) ASSERT_TRUE(QVSendRequest(s, a.id, 30000, nullptr));
    for (const Asked& a : ticks) ASSERT_TRUE(QVSendRequest(s, a.id, 30000, nullptr));
    // Nothing here calls SendUpdates, so the quote and the trade must come from the program's own
    // rounds; hence the long real-time wait.
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(g_capture.mutex);
          return g_capture.bars.size() == 4 && g_capture.ticks.size() == 2 &&
                 !g_capture.quotes.empty() && !g_capture.trades.empty();
        },
        30s));

    // Held for the rest of the pass: the loops below keep references into the capture, and
    // callbacks must not change it meanwhile.
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    const _QVQUOTESTREAM_QUOTE_UPDATE quote = g_capture.quotes.back();
    const _QVQUOTESTREAM_TRADE_UPDATE trade = g_capture.trades.back();
    EXPECT_EQ(Text(quote.symbol), text);
    // The program's clock has stood at now since before the subscription, so the time must match
    // exactly.
    EXPECT_EQ(Micros(quote.quoteDatetime), now);
    EXPECT_LT(V(quote.bidPrice.value), V(quote.askPrice.value));
    const double mid = (V(quote.bidPrice.value) + V(quote.askPrice.value)) / 2;
    mids[text] = mid;
    // "Around": within a sixth of the quote's middle either way.
    const double low = mid * 5 / 6, high = mid * 7 / 6;
    ExpectCents(quote.bidPrice, low, high, "bid");
    ExpectCents(quote.askPrice, low, high, "ask");
    ExpectCents(trade.tradePrice, low, high, "trade");
    EXPECT_GT(V(trade.tradeSize), 0u);

    for (const Asked& a : bars) {
      const Bars& got = g_capture.bars[a.id];
      SCOPED_TRACE(a.step);
      EXPECT_EQ(got.symbol, text);
      EXPECT_EQ(got.records.size(), a.count);
      uint64_t previous = 0;
      for (const _QVBARHISTORY_RECORD& b : got.records) {
        ExpectCents(b.open, low, high, "open");
        ExpectCents(b.high, low, high, "high");
        ExpectCents(b.low, low, high, "low");
        ExpectCents(b.close, low, high, "close");
        EXPECT_LE(V(b.low.value), std::min(V(b.open.value), V(b.close.value)));
        EXPECT_GE(V(b.high.value), std::max(V(b.open.value), V(b.close.value)));
        EXPECT_GT(V(b.volume), 0u);
        EXPECT_LT(V(b.volume), 1'000'000'000u);
        const uint64_t t = Micros(b.dateTime);
        EXPECT_GE(t, a.first);
        EXPECT_LE(t, a.last);
        // The first bar has no predecessor. The subtraction is unsigned, so a bar out of order
        // wraps to a huge gap and fails as well.
        if (previous != 0) {
          EXPECT_EQ(t - previous, a.step);
        }
        previous = t;
      }
    }
    for (const Asked& a : ticks) {
      const Ticks& got = g_capture.ticks[a.id];
      EXPECT_EQ(got.symbol, text);
      EXPECT_FALSE(got.records.empty());
      if (a.count != 0) {
        EXPECT_EQ(got.records.size(), a.count);
      }
      // Indexed by record type, slot 0 unused. Trades and quotes must each be in time order, but
      // their order relative to each other is not checked.
      uint64_t previous[3] = {0, 0, 0};
      for (const _QVTICKHISTORY_RECORD& r : got.records) {
        const uint32_t kind = V(r.recordType);
        // A fatal check, because the type is used below as an array index and to choose between
        // the trade and the quote part of the record.
        ASSERT_TRUE(kind == 1 || kind == 2);
        if (a.tradesOnly) {
          EXPECT_EQ(kind, 1u);
        }
        const uint64_t t = Micros(r.dateTime);
        EXPECT_GE(t, a.first);
        EXPECT_LE(t, a.last);
        EXPECT_GE(t, previous[kind]);
        previous[kind] = t;
        if (kind == 1) {
          ExpectCents(r.trade.lastPrice, low, high, "last");
          EXPECT_GT(V(r.trade.lastSize), 0u);
        } else {
          ExpectCents(r.quote.bidPrice, low, high, "tick bid");
          ExpectCents(r.quote.askPrice, low, high, "tick ask");
          EXPECT_LT(V(r.quote.bidPrice.value), V(r.quote.askPrice.value));
          EXPECT_GT(V(r.quote.bidSize), 0u);
        }
      }
    }
    // The wait of the next symbol counts exactly four bar and two tick answers, so this symbol's
    // must be gone.
    g_capture.bars.clear();
    g_capture.ticks.clear();
    g_capture.quotes.clear();
    g_capture.trades.clear();
  }
  // Not one price for every symbol.
  const double ratio = mids["IBM"] / mids["ZQXW"];
  // The bounds are reciprocal, 1 / 1.25 = 0.8, so it does not matter which symbol is dearer: 150
  // against 100 passes, 150 against 140 does not.
  EXPECT_TRUE(ratio < 0.8 || ratio > 1.25) << mids["IBM"] << " " << mids["ZQXW"];
}

// --- the program ---

#if !defined(_WIN32) && defined(QV_QVSIM_PATH)

// qvsim as a process, its standard input on /dev/null as a script's
// background job has it; the pipe gives its first line.
class QvsimProcess {
 public:
  // When the pipe or the spawn fails, pid_ is -1 and Started() is false; tests check that before
  // anything else.
  explicit QvsimProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order added: the pipe's write end must become descriptor
    // 1 before the original descriptors are closed.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<char*> argv;
    std::string path = QV_QVSIM_PATH;
    argv.push_back(&path[0]);
    // posix_spawn wants writable char pointers. All copies exist before any address is taken, so
    // no later growth of the vector can move them.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end: while it is open, reading would never meet the end of
    // the output if the child exits without printing.
    close(out[1]);
    output_ = fdopen(out[0], "r");
  }
  ~QvsimProcess() {
    // A child already reaped by WaitForExit is left alone, since its process id may belong to
    // another process by now.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) fclose(output_);
  }

  // The port of its "listening" line; 0 when it printed none.
  uint16_t Port() {
    // Blocks until the child prints a line or closes its output. Each call consumes a line, so the
    // port can be asked for once. A line ending in ":5555" gives 5555.
    char line[128] = {};
    if (output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr) return 0;
    unsigned port = 0;
    if (std::sscanf(line, "qvsim listening on 127.0.0.1:%u", &port) != 1) return 0;
    return static_cast<uint16_t>(port);
  }
  // Call only when Started() is true: kill with a process id of -1 addresses every process the
  // caller may signal.
  void Signal(int sig) { kill(pid_, sig); }
  // Its wait status once it ended, -1 when it did not within the time.
  int WaitForExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its id once it has ended, which
      // also reaps it.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* output_ = nullptr;
};

class QvsimSignalTest : public qvtest::ApiTest, public ::testing::WithParamInterface<int> {};

// With --until-signal it serves with its standard input at its end (the
// server time keeps coming), and SIGTERM or SIGINT ends it with status 0.
TEST_P(QvsimSignalTest, ServesUntilTheSignalThenExitsCleanly) {
  QvsimProcess qvsim({"--until-signal"});
  ASSERT_TRUE(qvsim.Started());
  const uint16_t port = qvsim.Port();
  ASSERT_NE(port, 0);
  const uint64_t s = MakeSession();
  QVSetServerTimeUpdateCallback(s, &Recorder::OnServerTime);
  ASSERT_TRUE(Start(s, port));
  // There is no login in this test: server times reach a client that has only connected.
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1, 30000ms));
  QVShutdownSession(s);
  qvsim.Signal(GetParam());
  const int status = qvsim.WaitForExit(30000ms);
  ASSERT_NE(status, -1) << "still running";
  // A signal left to its default action would kill the process and make WIFEXITED false, so this
  // tells an orderly end from a plain kill.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, QvsimSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // These names become part of the test names, which must be unique: a
                           // third signal needs a name of its own, or it would be a second
                           // "Sigint".
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// Without it, the standard input's end still ends it (as tests that hold a
// pipe open rely on).
TEST(QvsimProcessTest, WithoutTheFlagTheEndOfStandardInputEndsIt) {
  QvsimProcess qvsim({});
  ASSERT_TRUE(qvsim.Started());
  // Standard input is at its end from the start, yet the line must still be printed. It stays
  // readable in the pipe even after the process has gone.
  ASSERT_NE(qvsim.Port(), 0);
  const int status = qvsim.WaitForExit(30000ms);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif

}  // namespace
