// The stream listener class: its counted sets and filter, the walk over the
// process-wide list while handlers construct and destroy listeners, the
// lifetime outside QVInitAPI .. QVShutdownAPI, and delivery of the updates
// of two sessions over real sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Session.h"
#include "qvsim/QuoteService.h"
#include "requests/Requests.h"
#include "streams/StreamQueue.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using namespace std::chrono_literals;

using qvtest::Sym;

// A record of the given type whose symbol (and feed) stand where the
// filter reads them.
std::unique_ptr<_QVSTREAM_UPDATE> Record(uint32_t type, const std::string& symbol,
                                         uint32_t feed = 0) {
  auto r = std::make_unique<_QVSTREAM_UPDATE>();
  std::memset(r.get(), 0, sizeof *r);
  r->updateType = static_cast<QVStreamUpdateType>(type);
  const _QVSYMBOL s = Sym(symbol);
  uint8_t* base = reinterpret_cast<uint8_t*>(r.get());
  const size_t offset = StreamUpdateSymbolOffset(type);
  if (offset != 0) std::memcpy(base + offset, &s, sizeof s);
  if (type >= 5 && type <= 9) std::memcpy(base + 12, &feed, sizeof feed);
  if (type == 4) std::memcpy(base + 4, symbol.data(), std::min<size_t>(symbol.size(), 20));
  return r;
}

std::mutex g_logMutex;
std::vector<std::string> g_log;  // "cb" and "L<name>:<type>" in delivery order

void Log(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(s);
}
std::vector<std::string> TakeLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::vector<std::string> l;
  l.swap(g_log);
  return l;
}
void OnUpdate(_QVSTREAM_UPDATE*) { Log("cb"); }

class TestListener : public QuorvelStreamListener {
 public:
  TestListener(std::string name, bool all, uint64_t session = 0)
      : QuorvelStreamListener(session, all), name_(std::move(name)) {}
  ~TestListener() override = default;
  std::function<void(void*)> onCall;  // runs inside every handler call
  std::vector<std::pair<int, void*>> calls;

 protected:
  void Seen(int kind, void* p) {
    calls.emplace_back(kind, p);
    Log("L" + name_ + ":" + std::to_string(kind));
    // The call may destroy this object: it runs from a copy, and nothing
    // touches the object after it.
    const std::function<void(void*)> call = onCall;
    if (call) call(p);
  }
  void OnQVStreamTradeUpdate(_QVQUOTESTREAM_TRADE_UPDATE* const p) override { Seen(1, p); }
  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const p) override { Seen(2, p); }
  void OnQVStreamRefreshUpdate(_QVQUOTESTREAM_REFRESH_UPDATE* const p) override { Seen(3, p); }
  void OnQVStreamExchangeSessionDataUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE* const p) override {
    Seen(11, p);
  }
  void OnQVStreamExchangeSessionStateUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE* const p) override {
    Seen(10, p);
  }
  void OnQVStreamTopMarketMoversUpdate(_QVMARKET_MOVERS_STREAM_UPDATE* const p) override {
    Seen(4, p);
  }
  void OnQVStreamBookAddUpdate(_QVBOOK_ADD_UPDATE* const p) override { Seen(5, p); }
  void OnQVStreamBookChangeUpdate(_QVBOOK_CHANGE_UPDATE* const p) override { Seen(6, p); }
  void OnQVStreamBookDeleteUpdate(_QVBOOK_DELETE_UPDATE* const p) override { Seen(7, p); }
  void OnQVStreamBookDeleteRangeUpdate(_QVBOOK_DELETE_RANGE_UPDATE* const p) override {
    Seen(8, p);
  }
  void OnQVStreamBookTradeUpdate(_QVBOOK_TRADE_UPDATE* const p) override { Seen(9, p); }
  void OnQVStreamOptionCalcsUpdate(_QVQUOTESTREAM_OPTION_CALCS_UPDATE* const p) override {
    Seen(13, p);
  }

 private:
  std::string name_;
};

void AddSymbols(QuorvelStreamListener& l, const std::string& name, QVStreamRequestType type) {
  const _QVSYMBOL s = Sym(name);
  StreamListenerAccess::AddQuoteStreamSymbols(l, &s, 1, type);
}
void RemoveSymbols(QuorvelStreamListener& l, const std::string& name, QVStreamRequestType type) {
  const _QVSYMBOL s = Sym(name);
  StreamListenerAccess::RemoveQuoteStreamSymbols(l, &s, 1, type);
}
bool Passes(TestListener& l, uint32_t type, const std::string& symbol, uint32_t feed = 0) {
  const size_t before = l.calls.size();
  DispatchStreamUpdate(Record(type, symbol, feed).get());
  return l.calls.size() == before + 1;
}

class StreamListenerTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    TakeLog();
  }
};

struct FilterCase {
  QVStreamRequestType subscribed;
  uint32_t updateType;
  bool passes;
};

class ListenerFilterTest : public StreamListenerTest,
                           public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ListenerFilterTest, SymbolSetsPassTheirKinds) {
  const FilterCase c = GetParam();
  TestListener l("a", false);
  AddSymbols(l, "AAPL", c.subscribed);
  EXPECT_EQ(Passes(l, c.updateType, "AAPL"), c.passes);
  EXPECT_FALSE(Passes(l, c.updateType, "MSFT"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ListenerFilterTest,
    ::testing::Values(FilterCase{QVStreamRequestSubscribe, 1, true},
                      FilterCase{QVStreamRequestSubscribe, 2, true},
                      FilterCase{QVStreamRequestSubscribe, 3, true},
                      FilterCase{QVStreamRequestSubscribe, 10, true},
                      FilterCase{QVStreamRequestSubscribe, 11, true},
                      FilterCase{QVStreamRequestSubscribe, 13, true},
                      FilterCase{QVStreamRequestSubscribeQuotesOnly, 1, false},
                      FilterCase{QVStreamRequestSubscribeQuotesOnly, 2, true},
                      FilterCase{QVStreamRequestSubscribeQuotesOnly, 11, true},
                      FilterCase{QVStreamRequestSubscribeQuotesOnly, 13, false},
                      FilterCase{QVStreamRequestSubscribeTradesOnly, 1, true},
                      FilterCase{QVStreamRequestSubscribeTradesOnly, 2, false},
                      FilterCase{QVStreamRequestSubscribeTradesOnly, 10, true},
                      FilterCase{QVStreamRequestSubscribeTradesOnly, 13, false},
                      FilterCase{QVStreamRequestSubscribe, 5, false},
                      FilterCase{static_cast<QVStreamRequestType>(7), 1, false}));

TEST_F(StreamListenerTest, SetsAreCounted) {
  TestListener l("a", false);
  AddSymbols(l, "AAPL", QVStreamRequestSubscribe);
  AddSymbols(l, "AAPL", QVStreamRequestSubscribe);
  RemoveSymbols(l, "AAPL", QVStreamRequestUnsubscribe);
  EXPECT_TRUE(Passes(l, 2, "AAPL"));
  RemoveSymbols(l, "AAPL", QVStreamRequestUnsubscribeQuotesOnly);  // another set: no change
  EXPECT_TRUE(Passes(l, 2, "AAPL"));
  RemoveSymbols(l, "AAPL", QVStreamRequestUnsubscribe);
  EXPECT_FALSE(Passes(l, 2, "AAPL"));
  RemoveSymbols(l, "AAPL", QVStreamRequestUnsubscribe);
  AddSymbols(l, "AAPL", QVStreamRequestSubscribe);
  EXPECT_TRUE(Passes(l, 2, "AAPL"));
}

TEST_F(StreamListenerTest, ReceiveAllGetsEveryKindButTwelveAtTheMember) {
  TestListener l("a", true);
  for (uint32_t type = 0; type <= 15; ++type) {
    auto r = Record(type, "AAPL");
    const size_t before = l.calls.size();
    DispatchStreamUpdate(r.get());
    const bool expected = type >= 1 && type <= 13 && type != 12;
    ASSERT_EQ(l.calls.size(), before + (expected ? 1 : 0)) << type;
    if (expected) {
      EXPECT_EQ(l.calls.back().first, static_cast<int>(type));
      EXPECT_EQ(l.calls.back().second, reinterpret_cast<uint8_t*>(r.get()) + 4);
    }
  }
}

TEST_F(StreamListenerTest, MarketMoversKeysAndBookFeeds) {
  TestListener l("a", false);
  StreamListenerAccess::AddMarketMoversKey(l, "NASDAQ_GAINERS");
  StreamListenerAccess::AddMarketMoversKey(l, "ABCDEFGHIJKLMNOPQRST");  // exactly 20
  StreamListenerAccess::AddMarketMoversKey(l, "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_TRUE(Passes(l, 4, "NASDAQ_GAINERS"));
  EXPECT_TRUE(Passes(l, 4, "ABCDEFGHIJKLMNOPQRST"));       // no terminator in the field
  EXPECT_TRUE(Passes(l, 4, "ABCDEFGHIJKLMNOPQRSTUVWXY"));  // cut to the 20 stored ones
  // The long key is counted under the 20 characters the wire carries, so
  // its subscription stays alive after the 20-character one is removed.
  StreamListenerAccess::RemoveMarketMoversKey(l, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_TRUE(Passes(l, 4, "ABCDEFGHIJKLMNOPQRST"));
  StreamListenerAccess::RemoveMarketMoversKey(l, "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_FALSE(Passes(l, 4, "ABCDEFGHIJKLMNOPQRST"));
  EXPECT_FALSE(Passes(l, 4, "NASDAQ"));

  StreamListenerAccess::AddBookSymbol(l, 0, Sym("AAPL"));
  EXPECT_TRUE(Passes(l, 5, "AAPL", 0));
  EXPECT_TRUE(Passes(l, 9, "AAPL", 0));
  EXPECT_FALSE(Passes(l, 5, "AAPL", 1));
  EXPECT_FALSE(Passes(l, 2, "AAPL"));
  StreamListenerAccess::RemoveBookSymbol(l, 0, Sym("AAPL"));
  EXPECT_FALSE(Passes(l, 5, "AAPL", 0));
}

TEST_F(StreamListenerTest, HandlersConstructAndDestroyListenersDuringTheWalk) {
  auto* a = new TestListener("a", true);
  auto* b = new TestListener("b", true);
  auto* self = new TestListener("s", true);
  std::unique_ptr<TestListener> c;
  a->onCall = [&](void*) {
    if (!c) c = std::make_unique<TestListener>("c", true);  // offered the same update
    delete b;                                               // not called again
    b = nullptr;
  };
  self->onCall = [&](void*) {
    delete self;  // its own handler ends its life
    self = nullptr;
  };
  DispatchStreamUpdate(Record(2, "AAPL").get());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"La:2", "Ls:2", "Lc:2"}));
  EXPECT_EQ(self, nullptr);
  a->onCall = nullptr;
  DispatchStreamUpdate(Record(1, "AAPL").get());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"La:1", "Lc:1"}));
  delete a;
}

// A handler that changes the sets of listeners later in the walk: they are
// filtered by their sets as they are when their turn comes, for a symbol
// no listener held before as for one they held.
TEST_F(StreamListenerTest, SetsChangedByAHandlerCountForTheSameUpdate) {
  TestListener a("a", true);
  TestListener b("b", false);
  TestListener c("c", false);
  AddSymbols(c, "AAPL", QVStreamRequestSubscribe);
  a.onCall = [&](void*) {
    AddSymbols(b, "ZZZZ", QVStreamRequestSubscribeQuotesOnly);
    RemoveSymbols(c, "AAPL", QVStreamRequestSubscribe);
  };
  DispatchStreamUpdate(Record(2, "ZZZZ").get());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"La:2", "Lb:2"}));
  AddSymbols(c, "AAPL", QVStreamRequestSubscribe);
  DispatchStreamUpdate(Record(1, "AAPL").get());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"La:1"}));
  a.onCall = nullptr;
  DispatchStreamUpdate(Record(1, "ZZZZ").get());  // quotes only
  DispatchStreamUpdate(Record(2, "ZZZZ").get());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"La:1", "La:2", "Lb:2"}));
}

// Many listeners (more than one block of the walk), each of one of the
// kinds below: a quote or trade reaches exactly those whose filter passes
// it, in list order, while listeners are destroyed between updates and
// during them, and one constructed by a handler is given its sets.
TEST_F(StreamListenerTest, QuotesAndTradesReachTheMatchingListenersInListOrder) {
  struct Kind {
    bool all;
    const char* symbol;  // of the set, if any
    QVStreamRequestType type;
    bool quotes;  // of the symbol pass
    bool trades;
  };
  const Kind kinds[] = {
      {true, nullptr, QVStreamRequestSubscribe, false, false},
      {false, "AAPL", QVStreamRequestSubscribe, true, true},
      {false, "AAPL", QVStreamRequestSubscribeQuotesOnly, true, false},
      {false, "AAPL", QVStreamRequestSubscribeTradesOnly, false, true},
      {false, "MSFT", QVStreamRequestSubscribe, true, true},
      {false, nullptr, QVStreamRequestSubscribe, false, false},
  };
  constexpr size_t kKinds = sizeof kinds / sizeof kinds[0];
  constexpr size_t kCount = 150;
  const auto kindOf = [&](size_t i) -> const Kind& { return kinds[(i * 5) % kKinds]; };
  std::vector<std::unique_ptr<TestListener>> listeners;
  for (size_t i = 0; i < kCount; ++i) {
    const Kind& k = kindOf(i);
    listeners.push_back(std::make_unique<TestListener>(std::to_string(i), k.all));
    if (k.symbol != nullptr) AddSymbols(*listeners.back(), k.symbol, k.type);
  }
  // The log of an update, from the listeners still there.
  const auto expected = [&](uint32_t type, const std::string& symbol) {
    std::vector<std::string> log;
    for (size_t i = 0; i < kCount; ++i) {
      const Kind& k = kindOf(i);
      const bool held =
          k.symbol != nullptr && symbol == k.symbol && (type == 2 ? k.quotes : k.trades);
      if (listeners[i] && (k.all || held)) {
        log.push_back("L" + std::to_string(i) + ":" + std::to_string(type));
      }
    }
    return log;
  };
  for (const uint32_t type : {2u, 1u}) {
    for (const char* symbol : {"AAPL", "MSFT", "IBM"}) {
      DispatchStreamUpdate(Record(type, symbol).get());
      EXPECT_EQ(TakeLog(), expected(type, symbol)) << type << symbol;
    }
  }

  for (size_t i = 0; i < kCount; i += 4) listeners[i].reset();  // the list closes up
  for (const uint32_t type : {2u, 1u}) {
    DispatchStreamUpdate(Record(type, "AAPL").get());
    EXPECT_EQ(TakeLog(), expected(type, "AAPL")) << type;
  }

  // Listener 5 (AAPL, both kinds) destroys listeners after it, in its own
  // block and in a later one, and constructs one holding AAPL's trades.
  ASSERT_EQ(kindOf(5).symbol, kinds[1].symbol);
  std::unique_ptr<TestListener> made;
  listeners[5]->onCall = [&](void*) {
    for (size_t i = 7; i < 7 + kKinds; ++i) listeners[i].reset();
    for (size_t i = 100; i < 100 + kKinds; ++i) listeners[i].reset();
    made = std::make_unique<TestListener>("made", false);
    AddSymbols(*made, "AAPL", QVStreamRequestSubscribeTradesOnly);
    listeners[5]->onCall = nullptr;
  };
  DispatchStreamUpdate(Record(1, "AAPL").get());
  std::vector<std::string> log = expected(1, "AAPL");
  log.push_back("Lmade:1");
  EXPECT_EQ(TakeLog(), log);
  DispatchStreamUpdate(Record(2, "AAPL").get());  // the new one holds trades only
  EXPECT_EQ(TakeLog(), expected(2, "AAPL"));
  made.reset();
  listeners.clear();
  DispatchStreamUpdate(Record(2, "AAPL").get());
  EXPECT_TRUE(TakeLog().empty());
}

// The number of a key that a symbol's cache keeps from one update to the
// next: learnt when no listener holds the key yet, looked for again once
// more keys are numbered, and never taken from an earlier registry.
TEST_F(StreamListenerTest, AKeptKeyNumberFollowsTheListenersSets) {
  const auto dispatch = [](const std::string& symbol, StreamKeyHint& hint) {
    auto r = Record(2, symbol);
    const std::string key = MakeSymbolKey(Sym(symbol));
    const std::string_view view(key);
    DispatchStreamUpdate(r.get(), &view, &hint);
    return TakeLog();
  };
  StreamKeyHint aapl;
  {
    TestListener msft("m", false);
    AddSymbols(msft, "MSFT", QVStreamRequestSubscribe);  // MSFT is number 0
    EXPECT_TRUE(dispatch("AAPL", aapl).empty());
    EXPECT_EQ(aapl.id, StreamKeyHint::kNoId);
    TestListener holder("a", false);
    AddSymbols(holder, "AAPL", QVStreamRequestSubscribe);  // AAPL is number 1
    EXPECT_EQ(dispatch("AAPL", aapl), std::vector<std::string>{"La:2"});
    EXPECT_EQ(aapl.id, 1u);
    RemoveSymbols(holder, "AAPL", QVStreamRequestUnsubscribe);
    EXPECT_TRUE(dispatch("AAPL", aapl).empty());
    AddSymbols(holder, "AAPL", QVStreamRequestSubscribeQuotesOnly);
    EXPECT_EQ(dispatch("AAPL", aapl), std::vector<std::string>{"La:2"});
  }
  // A new registry numbers the keys afresh: the old number of AAPL is now
  // MSFT's.
  QVShutdownAPI();
  ASSERT_TRUE(QVInitAPI());
  TestListener holder("a2", false);
  AddSymbols(holder, "AAPL", QVStreamRequestSubscribe);
  TestListener msft("m2", false);
  AddSymbols(msft, "MSFT", QVStreamRequestSubscribe);
  EXPECT_EQ(dispatch("AAPL", aapl), std::vector<std::string>{"La2:2"});
  EXPECT_EQ(aapl.id, 0u);
}

TEST(StreamListenerLifetime, ListenersOutsideTheApiLifetimeDoNotCrash) {
  auto early = std::make_unique<TestListener>("e", true);  // before QVInitAPI
  ASSERT_TRUE(QVInitAPI());
  AddSymbols(*early, "AAPL", QVStreamRequestSubscribe);  // not in the list: still nothing
  auto late = std::make_unique<TestListener>("l", true);
  TakeLog();
  DispatchStreamUpdate(Record(2, "AAPL").get());
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"Ll:2"});
  early.reset();
  ASSERT_TRUE(QVShutdownAPI());
  DispatchStreamUpdate(Record(2, "AAPL").get());  // no list: nothing happens
  late.reset();                                   // after QVShutdownAPI
  EXPECT_TRUE(TakeLog().empty());
}

// Two sessions both subscribe AAPL; the listener's set holds AAPL as if the
// requestor part of session A had sent it: the updates of both sessions
// reach it, after each session's callback.
TEST_F(StreamListenerTest, UpdatesOfEverySessionReachTheListenersAfterTheCallback) {
  qvsim::Server server;
  qvsim::QuoteService svc(server);
  const uint64_t s1 = MakeSession();
  const uint64_t s2 = MakeSession();
  TestListener filtered("f", false, s1);
  TestListener other("o", false, s1);
  AddSymbols(filtered, "AAPL", QVStreamRequestSubscribe);
  AddSymbols(other, "MSFT", QVStreamRequestSubscribeQuotesOnly);
  std::vector<int> conns;
  _QVSYMBOL aapl = Sym("AAPL");
  for (uint64_t s : {s1, s2}) {
    QVSetStreamUpdateCallback(s, &OnUpdate);
    ASSERT_TRUE(Start(s, server.Port()));
    ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(s, 1));
    conns.push_back(qvtest::Connection(server, static_cast<int>(conns.size()) + 1));
    const uint64_t id = QVCreateQuoteStreamRequest(s, &aapl, 1, QVStreamRequestSubscribe, nullptr);
    ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
  }
  ASSERT_TRUE(svc.WaitForRequests(2, 3s));
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(aapl, l);
  qvsim::WireSymbol w;
  std::memcpy(w.data(), &l, 35);
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    return SessionOf(s1)->GetRequests()->Size() == 0 && SessionOf(s2)->GetRequests()->Size() == 0;
  }));
  TakeLog();
  svc.PushQuote(conns[0], w, 0x40, qvsim::QuoteFields{}, 5);
  ASSERT_TRUE(qvtest::WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log.size() == 2;
  }));
  svc.PushTrade(conns[1], w, 0x10, qvsim::TradeFields{}, 5);
  ASSERT_TRUE(qvtest::WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log.size() == 4;
  }));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"cb", "Lf:2", "cb", "Lf:1"}));
  for (uint64_t s : {s1, s2}) QVShutdownSession(s);
}

}  // namespace
