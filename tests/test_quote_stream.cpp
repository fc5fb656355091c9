// Quote-stream subscriptions and the quote and trade updates over a real
// socket against the simulated server: answers and their cursor, the merge
// of partial updates into complete records, index binding, the re-send of
// the subscriptions, and delivery through the stream queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/QuoteService.h"
#include "requests/Requests.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvsim::QuoteFields;
using qvsim::TradeFields;
using qvsim::WireSymbol;
using namespace std::chrono_literals;

// --- what the callbacks saw ---

struct Seen {
  // A copy taken inside the callback, so a test can compare records later, whatever the library
  // does with its own buffer after the callback returns.
  _QVSTREAM_UPDATE record;
  std::thread::id thread;
};

// One answer as seen both through the callback's arguments and through the parser. OnAnswer adds a
// last entry with an empty text to items when there is at least one item, so an answer with two
// symbols gives three entries.
struct Answer {
  uint64_t id;
  uint32_t code;
  uint32_t count;
  std::vector<std::pair<QVWSTRING, uint32_t>> items;  // through the parser
  uint32_t parserCode;
  bool nextOnLast;
  uint16_t indexAfterNext;
};

// Guards the two lists below and the update hook. The callbacks write on the library's threads
// while the test thread reads and clears.
std::mutex g_mutex;
std::vector<Seen> g_updates;
std::vector<Answer> g_answers;

// Called after the record is noted, outside the lock (set by a test).
std::function<void(_QVSTREAM_UPDATE*)> g_afterUpdate;

// Notes the record first and runs the hook second, so an update that the hook triggers appears in
// g_updates after the one that triggered it.
void OnUpdate(_QVSTREAM_UPDATE* record) {
  std::function<void(_QVSTREAM_UPDATE*)> after;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_updates.push_back(Seen{*record, std::this_thread::get_id()});
    // The hook is copied under the lock and called once the lock is released. It may bring
    // OnUpdate in again on the same thread, and std::mutex is not recursive, so calling it with
    // the lock held would deadlock.
    after = g_afterUpdate;
  }
  if (after) after(record);
}

// Builds the whole Answer in a local and publishes it under the lock as the last step, so a test
// that sees the list grow finds a complete entry.
void OnAnswer(uint64_t id, QVStreamResponseType code, _QVQUOTESTREAM_RESPONSE* record,
              uint32_t count) {
  Answer a{id, code, count, {}, 0, false, 0};
  QVQuoteStreamResponseParser parser(record);
  a.parserCode = parser.GetResponseType();
  // With no items the parser refuses the first move; items then stays empty and nextOnLast false.
  if (parser.MoveToFirstDataItem()) {
    do {
      QVWSTRING text;
      Helpers::Uint16ToString(parser.GetSymbol()->symbol, 30, text);
      a.items.emplace_back(text, parser.GetSymbolStatus());
    } while (parser.MoveToNextDataItem());
    // The loop has ended on a refused move. This asks once more from the last item, to show that a
    // repeated move is refused too.
    a.nextOnLast = parser.MoveToNextDataItem();
    a.items.emplace_back(QVWSTRING(), parser.GetSymbolStatus());  // the cursor stayed on the last
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers.push_back(a);
}

// Returns a copy made under the lock, so the caller can walk it while callbacks go on appending.
// Answers() works the same way.
std::vector<Seen> Updates() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_updates;
}
std::vector<Answer> Answers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_answers;
}

using qvtest::Sym;

// Takes the bytes of the library's own LONG_SYMBOL as the wire form. The simulated server's
// symbols are therefore equal to what the library sends, byte for byte, and can be compared
// directly.
WireSymbol Wire(const std::string& text) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(Sym(text), l);
  WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

QVWSTRING Text(const _QVSYMBOL& s) {
  QVWSTRING t;
  Helpers::Uint16ToString(s.symbol, 30, t);
  return t;
}
// Widens char by char, which is right for the plain ASCII names used here.
QVWSTRING W(const std::string& s) { return QVWSTRING(s.begin(), s.end()); }

// Gives each test its own simulated server, quote service and session. The lists filled by the
// callbacks are globals, because the callbacks are plain functions, so they outlive a test and
// must be emptied for the next one.
class QuoteStreamTest : public qvtest::ApiTest {
 protected:
  // Only creates the session. Starting it is left to the test, which chooses between direct and
  // queued delivery and may need to prepare the service first.
  void SetUp() override {
    ApiTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_updates.clear();
      g_answers.clear();
      g_afterUpdate = nullptr;
    }
    session_ = MakeSession();
    QVSetStreamUpdateCallback(session_, &OnUpdate);
  }
  // Returns void because gtest's ASSERT macros need that; the connection is handed over through
  // conn_, which is valid only after this has succeeded.
  void StartSession(bool queue = false) {
    ASSERT_TRUE(Start(session_, server_.Port(), queue));
    ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
    conn_ = qvtest::Connection(server_);
  }
  // Subscribes and waits for the answer to be handled.
  uint64_t Subscribe(std::vector<std::string> names, QVStreamRequestType type,
                     QVQuoteStreamResponseCallback cb = &OnAnswer) {
    std::vector<_QVSYMBOL> syms;
    for (const auto& n : names) syms.push_back(Sym(n));
    // Taken before sending, so that the wait below is for this call's request, however many the
    // service has already seen.
    const size_t before = svc_.Requests().size();
    const uint64_t id = QVCreateQuoteStreamRequest(session_, syms.data(),
                                                   static_cast<uint16_t>(syms.size()), type, cb);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    EXPECT_TRUE(svc_.WaitForRequests(before + 1, 3s));
    // The callback runs before its request leaves the table, so after this wait the answer has
    // been through OnAnswer. It needs a service that answers: with answering switched off the wait
    // would run out, so tests that do that create their requests themselves.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return Table()->Size() == 0 || !Pending(id); }, 3s));
    return id;
  }
  // Get fails for an id that is no longer in the table; the copied request itself is not needed.
  bool Pending(uint64_t id) {
    Request r;
    return Table()->Get(id, r);
  }
  // Looked up afresh on every call, as a test may put another session into session_.
  Requests* Table() { return SessionOf(session_)->GetRequests(); }
  StreamSubscriptions* Subs() { return SessionOf(session_)->GetStreamSubscriptions(); }
  uint64_t QuoteCount() {
    return QVGetSessionTotalRecvedMsgCount(session_, QVSessionTotalRecvedQuoteUpdates);
  }
  uint64_t TradeCount() {
    return QVGetSessionTotalRecvedMsgCount(session_, QVSessionTotalRecvedTradeUpdates);
  }
  // Waits until both counters reached the given totals, so every update
  // sent has been handled.
  bool WaitHandled(uint64_t quotes, uint64_t trades) {
    // The counters also rise for messages that are dropped before the callback, which makes them
    // the way to wait when no record is expected. They are totals for the session, so a test
    // passes running sums and not the number of its latest pushes.
    return qvtest::WaitUntil([&] { return QuoteCount() >= quotes && TradeCount() >= trades; }, 3s);
  }
  std::string KeyOf(const std::string& name) { return MakeSymbolKey(Sym(name)); }

  qvsim::Server server_;
  // Declared after server_ because it is built from it: members are constructed in the order of
  // declaration and destroyed in reverse.
  qvsim::QuoteService svc_{server_};
  uint64_t session_ = 0;
  int conn_ = 0;
};

// A quote whose fields differ from one another, so that a mix-up of bid and ask would show. With a
// narrower mask than 0xFF only the chosen fields are sent: 0x40 sends just the bid size of 300.
QuoteFields FullQuote() {
  QuoteFields f;
  f.leadCode = 7;
  f.quoteCondition = 2;
  f.bidExchange = 'Q';
  f.askExchange = 'N';
  f.bidPrice = qvsim::EncodePrice(101.25, 2);
  f.askPrice = qvsim::EncodePrice(101.5, 2);
  f.bidSize = 300;
  f.askSize = 400;
  return f;
}

// MSFT is given status 3 while AAPL keeps the service's usual 1, so the test can tell the status
// of an item from the response code of the whole answer.
TEST_F(QuoteStreamTest, AnswerReachesCallbackAndParserAndCountsSymbols) {
  StartSession();
  svc_.SetSymbolStatus(Wire("MSFT"), 3);
  const uint64_t id = Subscribe({"AAPL", "MSFT"}, QVStreamRequestSubscribe);

  const auto requests = svc_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestId, id);
  EXPECT_EQ(requests[0].requestType, 1);
  ASSERT_EQ(requests[0].symbols.size(), 2u);
  EXPECT_EQ(requests[0].symbols[0], Wire("AAPL"));
  EXPECT_EQ(requests[0].symbols[1], Wire("MSFT"));
  // A head of 11 bytes and 35 bytes for each symbol: 11 + 70 = 81.
  EXPECT_EQ(server_.Frames(conn_).back().wireLength, 11u + 2 * 35);

  ASSERT_TRUE(qvtest::WaitUntil([] { return Answers().size() == 1; }));
  const Answer a = Answers()[0];
  EXPECT_EQ(+a.id, id);
  EXPECT_EQ(+a.code, 1u);
  EXPECT_EQ(+a.parserCode, 1u);
  EXPECT_EQ(+a.count, 2u);
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0], std::make_pair(W("AAPL"), 1u));
  EXPECT_EQ(a.items[1], std::make_pair(W("MSFT"), 3u));
  EXPECT_FALSE(a.nextOnLast);
  EXPECT_EQ(a.items[2].second, 3u);  // still on the last item

  // The first argument is the subscribe type whose counter is read: 1 for quotes and trades
  // together, 3 for quotes only, 5 for trades only.
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("AAPL")), 1u);
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("MSFT")), 1u);  // whatever the symbol's status
  // No quote has been pushed yet, so it is the answer that creates the cache of a symbol and not
  // its first update.
  EXPECT_EQ(Subs()->CacheCount(), 2u);
  // The callback runs before its request is closed.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return !Pending(id); }));
}

// Needs no server: the parser works on a bare record. With a null record its getters give zero or
// null and its moves fail, so a callback can use it without checking the pointer first.
TEST(QuoteStreamParser, NullAndEmptyRecords) {
  QVQuoteStreamResponseParser none(nullptr);
  EXPECT_EQ(none.GetResponseType(), 0u);
  EXPECT_EQ(none.GetSymbol(), nullptr);
  EXPECT_EQ(none.GetSymbolStatus(), 0u);
  EXPECT_FALSE(none.MoveToFirstDataItem());
  EXPECT_FALSE(none.MoveToNextDataItem());
  // A record with a code but a count of zero: the code is readable, yet there is no item to move
  // to.
  _QVQUOTESTREAM_RESPONSE empty{QVStreamResponseDenied, 0};
  QVQuoteStreamResponseParser p(&empty);
  EXPECT_EQ(p.GetResponseType(), 3u);
  EXPECT_FALSE(p.MoveToFirstDataItem());
  QVQuoteStreamResponseParser copy(p);
  EXPECT_EQ(copy.GetResponseType(), 3u);
}

TEST_F(QuoteStreamTest, DeniedAnswersAndAnswersWithoutRequestStillCount) {
  StartSession();
  svc_.SetResponseCode(3);
  Subscribe({"AAPL"}, QVStreamRequestSubscribeQuotesOnly);
  ASSERT_TRUE(qvtest::WaitUntil([] { return Answers().size() == 1; }));
  EXPECT_EQ(Answers()[0].code, 3u);
  // This 3 is the quotes-only kind and not the denied code, which happens to be the same number.
  // The next check shows that the symbol went into that kind's counter alone.
  EXPECT_EQ(Subs()->GetCount(3, KeyOf("AAPL")), 1u);
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("AAPL")), 0u);

  // An answer whose request is not in the table (closed, timed out, sent by
  // the library itself) counts its symbols and calls nothing.
  server_.SendFrame(
      conn_, 15, qvsim::QuoteService::AnswerBody(9999, 1, 1, {{Wire("IBM"), 1}, {Wire("GE"), 2}}));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Subs()->GetCount(1, KeyOf("GE")) == 1; }));
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("IBM")), 1u);
  // Still the one from the denied request: the answer with id 9999 raised the counters without
  // reaching a callback.
  EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(QuoteStreamTest, ShortAnswersAreCappedOrDroppedToTimeOut) {
  StartSession();
  // The service stays silent, so both requests wait in the table until the test sends its own
  // frames. Subscribe() cannot be used here, as it waits for an answer.
  svc_.SetAnswering(false);
  std::vector<_QVSYMBOL> syms = {Sym("AAPL")};
  const uint64_t a =
      QVCreateQuoteStreamRequest(session_, syms.data(), 1, QVStreamRequestSubscribe, &OnAnswer);
  const uint64_t b =
      QVCreateQuoteStreamRequest(session_, syms.data(), 1, QVStreamRequestSubscribe, &OnAnswer);
  ASSERT_TRUE(QVSendRequest(session_, a, 30000, nullptr));
  ASSERT_TRUE(QVSendRequest(session_, b, 30000, nullptr));
  ASSERT_TRUE(svc_.WaitForRequests(2, 3s));
  // a: only the id and half a head: dropped, left to time out.
  Bytes shortBody = qvtest::U64Body(a);
  // Eight bytes of id and one more make 9, too few for the rest of the head, although the id alone
  // would be enough to find the request.
  shortBody.push_back(1);
  server_.SendFrame(conn_, 15, shortBody);
  // b: announces 5 items, carries one and a half.
  Bytes body = qvsim::QuoteService::AnswerBody(b, 1, 1, {{Wire("AAPL"), 1}});
  body[10] = 5;
  // 20 bytes are fewer than the 35 of a symbol, so the second item cannot be complete and the
  // count given to the callback must fall from the announced 5 to 1.
  body.insert(body.end(), 20, 'X');
  server_.SendFrame(conn_, 15, body);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !Pending(b); }));
  // The frame for a went out first on the same socket, so it had its turn before b was closed.
  // That a is still pending means it was dropped and not merely late.
  EXPECT_TRUE(Pending(a));
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].id, b);
  EXPECT_EQ(Answers()[0].count, 1u);
  // Both frames were for AAPL; a count of 1 shows that the dropped one added nothing.
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("AAPL")), 1u);
}

TEST_F(QuoteStreamTest, BidOnlyUpdateKeepsTheOldAskAndTimesRun) {
  StartSession();
  Subscribe({"AAPL"}, QVStreamRequestSubscribe);
  const uint64_t t0 = qvsim::EpochMicrosFromDate(2024, 3, 1, 14, 30, 0, 250);
  ASSERT_TRUE(svc_.PushQuote(conn_, Wire("AAPL"), 0xFF, FullQuote(), t0));
  QuoteFields bid;
  bid.bidPrice = qvsim::EncodePrice(101.30, 2);
  // Mask 0x10 carries the bid price alone; the ask and both sizes have to come from the record
  // built by the first update.
  ASSERT_TRUE(svc_.PushQuote(conn_, Wire("AAPL"), 0x10, bid, t0 + 1500));
  // No field at all, only a time 500 microseconds before the previous update's, so the time step
  // must be able to go below zero.
  ASSERT_TRUE(svc_.PushQuote(conn_, Wire("AAPL"), 0x00, {}, t0 + 1000));  // back in time
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 3; }));
  const auto u = Updates();
  for (const auto& s : u) EXPECT_EQ(s.record.updateType, 2u);
  const _QVQUOTESTREAM_QUOTE_UPDATE& first = u[0].record.quote;
  EXPECT_EQ(Text(first.symbol), W("AAPL"));
  // The unary plus hands gtest a temporary. Its macros take references, and the fields of these
  // packed records should not be bound to one directly; it also makes small integers print as
  // numbers.
  EXPECT_EQ(+first.leadCode, 7u);
  EXPECT_EQ(+first.quoteCondition, 2u);
  EXPECT_EQ(+first.bidExchange, uint32_t{'Q'});
  EXPECT_EQ(+first.askExchange, uint32_t{'N'});
  EXPECT_DOUBLE_EQ(+first.bidPrice.value, 101.25);
  EXPECT_EQ(+first.bidPrice.precision, 2);
  EXPECT_DOUBLE_EQ(+first.askPrice.value, 101.5);
  EXPECT_EQ(+first.bidSize, 300u);
  EXPECT_EQ(+first.askSize, 400u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(first.quoteDatetime), t0);

  const _QVQUOTESTREAM_QUOTE_UPDATE& second = u[1].record.quote;
  EXPECT_DOUBLE_EQ(+second.bidPrice.value, 101.30);
  EXPECT_DOUBLE_EQ(+second.askPrice.value, 101.5);
  EXPECT_EQ(+second.askSize, 400u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(second.quoteDatetime), t0 + 1500);
  // Compares 26 bytes from the bid price on: two prices of 9 bytes (an 8-byte value and a 1-byte
  // precision) and two 4-byte sizes. An update without fields must leave all of them as they were.
  EXPECT_EQ(std::memcmp(&u[2].record.quote.bidPrice, &second.bidPrice, 9 * 2 + 8), 0);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(u[2].record.quote.quoteDatetime), t0 + 1000);

  // Every byte past the member is zero.
  for (const auto& s : u) {
    // member covers the same storage as quote and trade, as plain bytes, so what lies past the
    // quote can be checked here.
    const uint8_t* m = s.record.member;
    for (size_t i = sizeof(_QVQUOTESTREAM_QUOTE_UPDATE); i < sizeof s.record.member; ++i) {
      ASSERT_EQ(m[i], 0) << i;
    }
  }
}

// A handler that handles another update from inside its callback (as one
// that pumps messages does): the inner update is delivered whole in a
// record of its own, the outer record is left as it was, and the next
// update is built in the kept record as before.
TEST_F(QuoteStreamTest, AnUpdateHandledInsideTheCallbackLeavesTheOuterRecordWhole) {
  StartSession();
  Subscribe({"AAPL", "MSFT"}, QVStreamRequestSubscribe);
  const uint64_t t0 = qvsim::EpochMicrosFromDate(2024, 3, 1, 14, 30, 0, 250);
  QuoteFields inner = FullQuote();
  inner.bidSize = 777;
  // Only the body, without a frame: it does not travel over the socket but is handed to
  // HandleQuoteUpdate inside the callback.
  const Bytes innerBody = svc_.QuoteBody(conn_, Wire("MSFT"), 0xFF, inner, t0 + 5);
  ServerConnection* connection = SessionOf(session_)->GetServerConnection();
  // Shared with the network thread, which may still run the hook after the
  // test has seen the last record.
  struct HookState {
    std::atomic<int> calls{0};
    std::atomic<bool> outerKept{false};
  };
  auto state = std::make_shared<HookState>();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Everything is captured by value, since the hook may still run when the test's locals are
    // gone. The state is shared through the pointer, so both threads see the same counters.
    g_afterUpdate = [state, connection, innerBody](_QVSTREAM_UPDATE* record) {
      // Only the first call nests. The inner update brings the hook in again as call 2 and AAPL's
      // second quote as call 3; both return here, which ends the recursion.
      if (++state->calls != 1) return;
      _QVSTREAM_UPDATE before;
      // The record is kept as raw bytes, so the comparison after the inner update also covers the
      // bytes past the quote.
      std::memcpy(&before, record, sizeof before);
      connection->HandleQuoteUpdate(innerBody.data(), static_cast<uint32_t>(innerBody.size()));
      state->outerKept = std::memcmp(&before, record, sizeof before) == 0;
    };
  }
  ASSERT_TRUE(svc_.PushQuote(conn_, Wire("AAPL"), 0xFF, FullQuote(), t0));
  QuoteFields bid;
  bid.bidPrice = qvsim::EncodePrice(101.30, 2);
  ASSERT_TRUE(svc_.PushQuote(conn_, Wire("AAPL"), 0x10, bid, t0 + 1500));
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 3; }));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_afterUpdate = nullptr;
  }
  // The third record is handled only after the first callback has returned, so outerKept has its
  // final value by now.
  EXPECT_TRUE(state->outerKept);
  const auto u = Updates();
  EXPECT_EQ(Text(u[0].record.quote.symbol), W("AAPL"));
  EXPECT_EQ(Text(u[1].record.quote.symbol), W("MSFT"));
  EXPECT_EQ(+u[1].record.quote.bidSize, 777u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(u[1].record.quote.quoteDatetime), t0 + 5);
  EXPECT_EQ(Text(u[2].record.quote.symbol), W("AAPL"));
  EXPECT_DOUBLE_EQ(+u[2].record.quote.bidPrice.value, 101.30);
  // 300 comes from AAPL's first quote. A 777 here would mean that the inner MSFT update had ended
  // up in AAPL's kept fields.
  EXPECT_EQ(+u[2].record.quote.bidSize, 300u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(u[2].record.quote.quoteDatetime), t0 + 1500);
  for (const auto& seen : u) {
    EXPECT_EQ(seen.record.updateType, 2u);
    const uint8_t* m = seen.record.member;
    for (size_t i = sizeof(_QVQUOTESTREAM_QUOTE_UPDATE); i < sizeof seen.record.member; ++i) {
      ASSERT_EQ(m[i], 0) << i;
    }
  }
}

TEST_F(QuoteStreamTest, TradesAndQuotesKeepSeparateFields) {
  StartSession();
  Subscribe({"AAPL"}, QVStreamRequestSubscribe);
  const uint64_t t0 = qvsim::EpochMicrosFromDate(2024, 3, 1, 15);
  ASSERT_TRUE(svc_.PushQuote(conn_, Wire("AAPL"), 0xFF, FullQuote(), t0));
  TradeFields trade;
  trade.tradePrice = qvsim::EncodePrice(101.4, 2);
  trade.tradeSize = 50;
  // First trade: price and size only; everything else of the trade part is
  // still zero, also its lead code, and its time runs from the epoch.
  ASSERT_TRUE(svc_.PushTrade(conn_, Wire("AAPL"), 0x18, trade, t0 + 5));
  // Carries no field and the time of the first quote, so the record it produces must equal the
  // first one byte for byte, unless the trade in between has touched the quote part.
  ASSERT_TRUE(svc_.PushQuote(conn_, Wire("AAPL"), 0x00, {}, t0));
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 3; }));
  const auto u = Updates();
  ASSERT_EQ(u[1].record.updateType, 1u);
  const _QVQUOTESTREAM_TRADE_UPDATE& t = u[1].record.trade;
  EXPECT_EQ(Text(t.symbol), W("AAPL"));
  EXPECT_DOUBLE_EQ(+t.tradePrice.value, 101.4);
  EXPECT_EQ(+t.tradeSize, 50u);
  EXPECT_EQ(+t.leadCode, 0u);
  EXPECT_EQ(+t.tradeFlags, 0u);
  EXPECT_EQ(+t.tradeExchange, 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(+t.tradeConditions[i], 0u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(t.tradeDatetime), t0 + 5);
  // The trade changed nothing of the quote part.
  EXPECT_EQ(std::memcmp(&u[0].record.quote, &u[2].record.quote, sizeof u[0].record.quote), 0);
}

// One update per field bit: the field takes the new value, every other
// field keeps the one before.
struct MaskCase {
  // The meaning of a bit depends on the kind: 0x08 is the ask exchange of a quote but the price of
  // a trade. For trades 0x20 sets the first condition and 0x40 all four.
  uint8_t mask;
  bool trade;
};

class FieldMaskTest : public QuoteStreamTest, public ::testing::WithParamInterface<MaskCase> {};

// The first update fills the record, the second offers a new value for every field but sends only
// those in the mask. The time changes in both kinds, whatever the mask.
TEST_P(FieldMaskTest, EachFieldChangesAlone) {
  StartSession();
  Subscribe({"AAPL"}, QVStreamRequestSubscribe);
  const MaskCase c = GetParam();
  const uint16_t type = c.trade ? 17 : 16;
  TradeFields before;
  before.leadCode = 1;
  before.tradeFlags = 0x401;
  before.tradeExchange = 'Q';
  before.tradePrice = qvsim::EncodePrice(10.5, 1);
  before.tradeSize = 100;
  // These differ from the four conditions and from the single first condition of the second
  // update, so the result tells which bit supplied it.
  before.conditions = {1, 2, 3, 4};
  TradeFields after;
  after.leadCode = 9;
  after.tradeFlags = 0x22;
  after.tradeExchange = 'N';
  after.tradePrice = qvsim::EncodePrice(-11.25, 2);
  // The values sit at the edges of their types: a size with only the top bit set, a negative price
  // above, a condition over 127, and further down an ask size of 0xFFFFFFFF. Sign extension or a
  // cut to fewer bits would change them.
  after.tradeSize = 1u << 31;
  after.firstCondition = 8;
  after.conditions = {5, 6, 7, 200};
  QuoteFields qafter;
  qafter.leadCode = 9;
  qafter.quoteCondition = 4;
  qafter.bidExchange = 'A';
  qafter.askExchange = 'B';
  qafter.bidPrice = qvsim::EncodePrice(99.125, 3);
  qafter.askPrice = qvsim::EncodePrice(0.0001, 4);
  qafter.bidSize = 70000;
  qafter.askSize = 0xFFFFFFFFu;
  if (c.trade) {
    // 0x5F sets lead code, flags, exchange, price, size and all four conditions. It leaves out
    // 0x20, which would set the first condition alone.
    svc_.PushTrade(conn_, Wire("AAPL"), 0x5F, before, 1000);
    svc_.PushTrade(conn_, Wire("AAPL"), c.mask, after, 2000);
  } else {
    svc_.PushQuote(conn_, Wire("AAPL"), 0xFF, FullQuote(), 1000);
    svc_.PushQuote(conn_, Wire("AAPL"), c.mask, qafter, 2000);
  }
  (void)type;
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 2; }));
  const auto u = Updates();
  if (c.trade) {
    const _QVQUOTESTREAM_TRADE_UPDATE& a = u[0].record.trade;
    const _QVQUOTESTREAM_TRADE_UPDATE& b = u[1].record.trade;
    EXPECT_EQ(+b.leadCode, c.mask == 0x01 ? 9u : a.leadCode);
    EXPECT_EQ(+b.tradeFlags, c.mask == 0x02 ? 0x22u : a.tradeFlags);
    EXPECT_EQ(+b.tradeExchange, c.mask == 0x04 ? uint32_t{'N'} : a.tradeExchange);
    EXPECT_DOUBLE_EQ(+b.tradePrice.value, c.mask == 0x08 ? -11.25 : a.tradePrice.value);
    // The precision must come with the value: 2 from the new price, otherwise 1 from the old.
    EXPECT_EQ(+b.tradePrice.precision, c.mask == 0x08 ? 2 : 1);
    EXPECT_EQ(+b.tradeSize, c.mask == 0x10 ? 1u << 31 : a.tradeSize);
    uint32_t want[4];
    std::memcpy(want, a.tradeConditions, sizeof want);
    const uint32_t first[4] = {8, 0, 0, 0};
    const uint32_t all[4] = {5, 6, 7, 200};
    // The first condition sent alone clears the other three: 1, 2, 3, 4 becomes 8, 0, 0, 0 and not
    // 8, 2, 3, 4.
    if (c.mask == 0x20) std::memcpy(want, first, sizeof want);
    // With both bits set the full list decides, so the first condition is 5 and not 8.
    if (c.mask == 0x40 || c.mask == 0x60) std::memcpy(want, all, sizeof want);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(+b.tradeConditions[i], want[i]) << i;
    EXPECT_EQ(Helpers::QVTimeToEpochMicros(b.tradeDatetime), 2000u);
  } else {
    const _QVQUOTESTREAM_QUOTE_UPDATE& a = u[0].record.quote;
    const _QVQUOTESTREAM_QUOTE_UPDATE& b = u[1].record.quote;
    EXPECT_EQ(+b.leadCode, c.mask == 0x01 ? 9u : a.leadCode);
    EXPECT_EQ(+b.quoteCondition, c.mask == 0x02 ? 4u : a.quoteCondition);
    EXPECT_EQ(+b.bidExchange, c.mask == 0x04 ? uint32_t{'A'} : a.bidExchange);
    EXPECT_EQ(+b.askExchange, c.mask == 0x08 ? uint32_t{'B'} : a.askExchange);
    EXPECT_DOUBLE_EQ(+b.bidPrice.value, c.mask == 0x10 ? 99.125 : a.bidPrice.value);
    EXPECT_DOUBLE_EQ(+b.askPrice.value, c.mask == 0x20 ? 0.0001 : a.askPrice.value);
    EXPECT_EQ(+b.askPrice.precision, c.mask == 0x20 ? 4 : 2);
    EXPECT_EQ(+b.bidSize, c.mask == 0x40 ? 70000u : a.bidSize);
    EXPECT_EQ(+b.askSize, c.mask == 0x80 ? 0xFFFFFFFFu : a.askSize);
  }
}

// The eight quote bits one by one, then the trade bits. Two trade masks are special: 0x60 sets
// both condition bits together, and 0x80 belongs to no trade field, so only the time may change.
INSTANTIATE_TEST_SUITE_P(
    Masks, FieldMaskTest,
    ::testing::Values(MaskCase{0x01, false}, MaskCase{0x02, false}, MaskCase{0x04, false},
                      MaskCase{0x08, false}, MaskCase{0x10, false}, MaskCase{0x20, false},
                      MaskCase{0x40, false}, MaskCase{0x80, false}, MaskCase{0x01, true},
                      MaskCase{0x02, true}, MaskCase{0x04, true}, MaskCase{0x08, true},
                      MaskCase{0x10, true}, MaskCase{0x20, true}, MaskCase{0x40, true},
                      MaskCase{0x60, true}, MaskCase{0x80, true}));

TEST_F(QuoteStreamTest, IndexRebindingAndUncountedSymbols) {
  StartSession();
  Subscribe({"AAPL", "MSFT"}, QVStreamRequestSubscribe);
  // Mask 0x40 sends only the bid size, so AAPL's cache now holds 300 there. That makes it visible
  // below whether MSFT takes over anything along with the index.
  svc_.PushQuote(conn_, Wire("AAPL"), 0x40, FullQuote(), 10);  // index 1
  // MSFT takes over index 1: updates of index 1 are MSFT's from now on.
  svc_.Rebind(conn_, Wire("MSFT"), 1);
  svc_.PushQuote(conn_, Wire("MSFT"), 0x80, FullQuote(), 20);
  // An index bound to a symbol nobody counted: its updates are dropped.
  svc_.Rebind(conn_, Wire("IBM"), 1);
  svc_.PushQuote(conn_, Wire("IBM"), 0x40, FullQuote(), 30);
  svc_.PushTrade(conn_, Wire("IBM"), 0x10, TradeFields{}, 30);
  svc_.PushQuote(conn_, Wire("GE"), 0x40, FullQuote(), 30);  // new index, not counted
  // Four quotes (AAPL, MSFT, IBM, GE) and one trade (IBM) are counted, though only the first two
  // quotes lead to a record.
  ASSERT_TRUE(WaitHandled(4, 1));
  const auto u = Updates();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(Text(u[0].record.quote.symbol), W("AAPL"));
  EXPECT_EQ(Text(u[1].record.quote.symbol), W("MSFT"));
  EXPECT_EQ(+u[1].record.quote.askSize, 400u);
  EXPECT_EQ(+u[1].record.quote.bidSize, 0u);  // MSFT's own cache
}

TEST_F(QuoteStreamTest, UnsubscribedSymbolsStopAndCountsFollowAnswers) {
  StartSession();
  // A name given twice in one request counts twice, so two unsubscribes are needed before its
  // updates stop.
  Subscribe({"AAPL", "AAPL"}, QVStreamRequestSubscribe);
  Subscribe({"AAPL"}, QVStreamRequestSubscribeQuotesOnly);
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("AAPL")), 2u);
  // Unsubscribing takes from the counter of its own kind only: this brings quotes-only from 1 to
  // 0, and the next call brings the combined kind from 2 to 1. One subscription is left, so the
  // quote pushed next is still delivered.
  Subscribe({"AAPL"}, QVStreamRequestUnsubscribeQuotesOnly);
  Subscribe({"AAPL"}, QVStreamRequestUnsubscribe);
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("AAPL")), 1u);
  EXPECT_EQ(Subs()->GetCount(3, KeyOf("AAPL")), 0u);
  svc_.PushQuote(conn_, Wire("AAPL"), 0x40, FullQuote(), 10);
  ASSERT_TRUE(WaitHandled(1, 0));
  Subscribe({"AAPL"}, QVStreamRequestUnsubscribe);
  Subscribe({"AAPL"}, QVStreamRequestUnsubscribe);  // nothing left: changes nothing
  // The cache goes with the last count, and the extra unsubscribe has not pushed the counter below
  // zero.
  EXPECT_EQ(Subs()->CacheCount(), 0u);
  svc_.PushQuote(conn_, Wire("AAPL"), 0x40, FullQuote(), 20);
  ASSERT_TRUE(WaitHandled(2, 0));
  // The second quote was received and counted but found no cache, hence two in the counter and one
  // record.
  EXPECT_EQ(Updates().size(), 1u);
  EXPECT_EQ(QuoteCount(), 2u);
}

TEST_F(QuoteStreamTest, CutOffOrMalformedUpdatesChangeNothing) {
  StartSession();
  Subscribe({"AAPL", "MSFT"}, QVStreamRequestSubscribe);
  svc_.PushQuote(conn_, Wire("AAPL"), 0xFF, FullQuote(), 100);  // index 1
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 1; }));
  // The complete field bytes for mask 0xFF. The last field is the ask size of 400, which takes two
  // bytes as a varint, so cutting two bytes below removes exactly that field.
  const Bytes fields = qvsim::QuoteService::QuoteFieldBytes(0xFF, FullQuote());
  const WireSymbol msft = Wire("MSFT");
  std::vector<Bytes> bad;
  // All fields announced, the last one missing; then one cut inside a price.
  bad.push_back(qvsim::QuoteService::UpdateBody(1, nullptr, 0xFF, 5,
                                                Bytes(fields.begin(), fields.end() - 2)));
  // Mask 0x30 announces both prices, but a single byte follows.
  bad.push_back(qvsim::QuoteService::UpdateBody(1, nullptr, 0x30, 5, {2}));
  // A varint size whose last byte still announces another.
  bad.push_back(qvsim::QuoteService::UpdateBody(1, nullptr, 0x40, 5, {0x81}));
  // A re-binding to MSFT whose fields are cut: index 1 stays AAPL's.
  bad.push_back(qvsim::QuoteService::UpdateBody(1, &msft, 0x80, 5, {}));
  // A symbol cut short, and an empty body.
  Bytes cutSymbol = qvsim::QuoteService::UpdateBody(1, &msft, 0, 0, {});
  // 20 bytes end inside the 35 of the symbol.
  cutSymbol.resize(20);
  bad.push_back(cutSymbol);
  bad.push_back({});
  for (const Bytes& b : bad) server_.SendFrame(conn_, 16, b);
  // A valid update without fields and with a time step of 0 repeats the kept record as it stands.
  // The broken bodies with a full head carry a step of 5, so had one been applied even in part,
  // the time would have moved from 100 and the comparison at the end would fail.
  server_.SendFrame(conn_, 16, qvsim::QuoteService::UpdateBody(1, nullptr, 0, 0, {}));
  // One good quote, six broken ones and the closing one make 8: broken messages are counted too.
  ASSERT_TRUE(WaitHandled(1 + bad.size() + 1, 0));
  const auto u = Updates();
  ASSERT_EQ(u.size(), 2u);
  // AAPL and not MSFT: a new binding of an index takes effect only if the rest of its update can
  // be read.
  EXPECT_EQ(Text(u[1].record.quote.symbol), W("AAPL"));
  EXPECT_EQ(std::memcmp(&u[0].record, &u[1].record, sizeof u[0].record), 0);
}

TEST_F(QuoteStreamTest, ResubscribeResendsEachKindFromTheWireSymbols) {
  StartSession();
  // Given out of order and with a repeat, to show that the re-send sorts by key and keeps the
  // counts.
  Subscribe({"MSFT", "AAPL", "MSFT"}, QVStreamRequestSubscribe);
  Subscribe({"MSFT"}, QVStreamRequestSubscribeQuotesOnly);
  svc_.PushQuote(conn_, Wire("MSFT"), 0x40, FullQuote(), 10);
  ASSERT_TRUE(WaitHandled(1, 0));
  const uint64_t lastId = svc_.Requests().back().requestId;
  ASSERT_TRUE(svc_.WaitForRequests(2, 1s));

  // Keeps the re-sent requests in the table, so they can be inspected and the time before their
  // answers can be tested.
  svc_.SetAnswering(false);
  // Forgets the caches and index bindings and then sends the requests again. The counts come back
  // only through the answers, which is why they are not doubled afterwards.
  Subs()->Resubscribe();
  EXPECT_EQ(Subs()->CacheCount(), 0u);
  EXPECT_EQ(Subs()->IndexCount(), 0u);
  ASSERT_TRUE(svc_.WaitForRequests(4, 3s));
  const auto r = svc_.Requests();
  ASSERT_EQ(r.size(), 4u);  // nothing for the empty trades-only kind
  EXPECT_EQ(r[2].requestType, 1);
  EXPECT_EQ(r[3].requestType, 3);
  EXPECT_GT(r[2].requestId, lastId);
  EXPECT_GT(r[3].requestId, r[2].requestId);
  const std::vector<WireSymbol> all = {Wire("AAPL"), Wire("MSFT"), Wire("MSFT")};
  EXPECT_EQ(r[2].symbols, all);  // ascending keys, each as often as counted
  EXPECT_EQ(r[3].symbols, std::vector<WireSymbol>{Wire("MSFT")});
  // The library's own requests carry no callback and a 30 s time-out.
  Request req;
  ASSERT_TRUE(Table()->Get(r[2].requestId, req));
  EXPECT_EQ(req.GetCallback(0), nullptr);
  EXPECT_EQ(req.GetTimeout(), 30000u);

  // Until the answers arrive the old index finds no cache.
  svc_.PushQuote(conn_, Wire("MSFT"), 0x40, FullQuote(), 20);
  ASSERT_TRUE(WaitHandled(2, 0));
  EXPECT_EQ(Updates().size(), 1u);
  // Answers both requests by hand, echoing the symbols of each. The quotes-only request comes
  // last, so waiting for its count also covers the first one.
  for (const auto& q : {r[2], r[3]}) {
    std::vector<std::pair<WireSymbol, uint8_t>> items;
    for (const auto& s : q.symbols) items.emplace_back(s, 1);
    server_.SendFrame(conn_, 15,
                      qvsim::QuoteService::AnswerBody(q.requestId, q.requestType, 1, items));
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Subs()->GetCount(3, KeyOf("MSFT")) == 1; }));
  // The same 2 and 1 as before the re-send.
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("MSFT")), 2u);
  EXPECT_EQ(Subs()->GetCount(1, KeyOf("AAPL")), 1u);
}

TEST_F(QuoteStreamTest, ResendOfMoreSymbolsThanOneRequestHoldsIsSplit) {
  StartSession();
  svc_.SetAnswering(false);
  SubscriptionCountMap counts;
  SubscriptionCount& c = counts["AAPL_SQU"];
  // The number of symbols in a request is a 16-bit field, so 70000 needs two requests: 65535 and
  // then 4465. One symbol counted that often is enough, since it is repeated as often as it was
  // counted.
  c.count = 70000;
  std::memcpy(&c.symbol, Wire("AAPL").data(), 35);
  EXPECT_TRUE(Subs()->ResendQuoteStream(counts, QVStreamRequestSubscribeTradesOnly));
  ASSERT_TRUE(svc_.WaitForRequests(2, 5s));
  const auto r = svc_.Requests();
  EXPECT_EQ(r[0].announcedCount, 65535u);
  EXPECT_EQ(r[0].symbols.size(), 65535u);
  EXPECT_EQ(r[1].announcedCount, 70000u - 65535u);
  EXPECT_EQ(r[1].requestType, 5);
  // With nothing to send the result is false.
  EXPECT_FALSE(Subs()->ResendQuoteStream(SubscriptionCountMap(), 1));
}

TEST_F(QuoteStreamTest, QueuedUpdatesArriveInOrderOnTheQueueThread) {
  StartSession(true);
  Subscribe({"AAPL"}, QVStreamRequestSubscribe);
  // All bodies are prepared first and sent in one burst, so updates can pile up in the queue. The
  // bid size numbers them from 1 to 500, which makes a lost or swapped one show at its position.
  std::vector<Bytes> bodies;
  for (uint32_t i = 1; i <= 500; ++i) {
    QuoteFields f;
    f.bidSize = i;
    bodies.push_back(svc_.QuoteBody(conn_, Wire("AAPL"), 0x40, f, i));
  }
  ASSERT_TRUE(svc_.SendBurst(conn_, qvsim::QuoteService::FrameAll(16, bodies)));
  ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 500; }));
  const auto u = Updates();
  for (uint32_t i = 0; i < 500; ++i) {
    ASSERT_EQ(+u[i].record.quote.bidSize, i + 1);
    EXPECT_EQ(u[i].thread, u[0].thread);
  }
  // With the check above: one single thread ran all the callbacks, and it was not the test's own.
  EXPECT_NE(u[0].thread, std::this_thread::get_id());
  EXPECT_EQ(QVGetSessionQueuedStreamUpdates(session_), 0u);
}

// Quotes and trades of two symbols in turn, delivered at once and through
// the queue: the same whole records, each zero past its kind's member.
TEST_F(QuoteStreamTest, DirectAndQueuedDeliveryGiveTheSameWholeRecords) {
  std::vector<std::vector<Seen>> runs;
  // Both runs use the same server. The queued run needs a new session with its callback set again,
  // and it is the second connection the server sees.
  for (const bool queue : {false, true}) {
    if (queue) {
      session_ = MakeSession();
      QVSetStreamUpdateCallback(session_, &OnUpdate);
    }
    ASSERT_TRUE(Start(session_, server_.Port(), queue));
    ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
    conn_ = qvtest::Connection(server_, queue ? 2 : 1);
    Subscribe({"AAPL", "MSFT"}, QVStreamRequestSubscribe);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Drops the records of the first run, already copied into runs, so that the wait below
      // counts to 200 from zero in both.
      g_updates.clear();
    }
    std::vector<Bytes> quotes;
    std::vector<Bytes> trades;
    for (uint32_t i = 0; i < 200; ++i) {
      // In groups of four: quote and trade of AAPL, then quote and trade of MSFT. A record that
      // kept bytes of the previous kind or symbol would differ from what is expected.
      const WireSymbol symbol = Wire(i % 4 < 2 ? "AAPL" : "MSFT");
      // Fixed times and not the clock, as the two runs are compared byte for byte.
      const uint64_t time = 1'700'000'000'000'000ULL + 1000 * i;
      if (i % 2 == 0) {
        QuoteFields f = FullQuote();
        f.bidSize = i;
        f.askSize = 0xFF000000u + i;  // the member's last byte is set
        quotes.push_back(svc_.QuoteBody(conn_, symbol, 0xFF, f, time));
      } else {
        TradeFields f;
        f.leadCode = 3;
        f.tradeFlags = 0x01020304u + i;
        f.tradeExchange = 'N';
        f.tradePrice = qvsim::EncodePrice(99.5 + i, 2);
        f.tradeSize = 10 * i;
        f.conditions = {1, 2, 3, static_cast<uint8_t>(i)};
        trades.push_back(svc_.TradeBody(conn_, symbol, 0x5F, f, time));
      }
    }
    // Restores the order of building: quotes[k] is update 2k and trades[k] is update 2k + 1, with
    // 100 of each.
    for (size_t k = 0; k < quotes.size(); ++k) {
      ASSERT_TRUE(svc_.SendBurst(conn_, qvsim::QuoteService::FrameAll(16, {quotes[k]})));
      ASSERT_TRUE(svc_.SendBurst(conn_, qvsim::QuoteService::FrameAll(17, {trades[k]})));
    }
    ASSERT_TRUE(qvtest::WaitUntil([] { return Updates().size() == 200; }));
    runs.push_back(Updates());
  }
  for (size_t i = 0; i < 200; ++i) {
    const _QVSTREAM_UPDATE& direct = runs[0][i].record;
    // Compares the whole record, including the bytes its kind does not use, so leftovers in either
    // way of delivery would show.
    ASSERT_EQ(std::memcmp(&direct, &runs[1][i].record, sizeof direct), 0) << "update " << i;
    ASSERT_EQ(direct.updateType, i % 2 == 0 ? 2u : 1u);
    const size_t used = i % 2 == 0 ? sizeof direct.quote : sizeof direct.trade;
    const uint8_t* member = direct.member;
    EXPECT_TRUE(
        std::all_of(member + used, member + sizeof direct.member, [](uint8_t b) { return b == 0; }))
        << "update " << i;
  }
  // The top byte of the ask size 0xFF000000 is the last byte of the quote. Finding it set shows
  // that the zero check above starts right behind the member and that the copy did not stop short.
  EXPECT_EQ(runs[0][0].record.member[sizeof runs[0][0].record.quote - 1], 0xFF);
}

TEST_F(QuoteStreamTest, CountersCountEveryUpdateMessage) {
  StartSession();
  // Index 4 has not been bound and nothing is subscribed, so these updates have no symbol to go
  // to. The trade sent after them has an empty body. All four must still be counted, each under
  // its own kind, without a callback.
  std::vector<Bytes> bodies(3, qvsim::QuoteService::UpdateBody(4, nullptr, 0, 0, {}));
  svc_.SendBurst(conn_, qvsim::QuoteService::FrameAll(16, bodies));
  svc_.SendBurst(conn_, qvsim::QuoteService::FrameAll(17, {Bytes{}}));
  ASSERT_TRUE(WaitHandled(3, 1));
  EXPECT_EQ(QuoteCount(), 3u);
  EXPECT_EQ(TradeCount(), 1u);
  EXPECT_TRUE(Updates().empty());
}

}  // namespace
