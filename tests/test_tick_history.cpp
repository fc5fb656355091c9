// Tick history: the request bodies of the three builders, the expansion of
// delta-encoded trades and quotes (carried fields, running times, masks),
// hostile answers, the cursor class, and generated answers over the socket.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "core/Session.h"
#include "families/history/HistoryDecode.h"
#include "net/ServerConnection.h"
#include "qvsim/HistoryService.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace {

// A copy of a field of a packed record: the checks take their arguments by
// reference, which a packed field cannot give.
template <typename T>
T V(T value) {
  return value;
}

using qvsim::Bytes;
using qvsim::WireTick;
using namespace qvsim::tickmask;
using namespace std::chrono_literals;

_QVSYMBOL Symbol(const char* text) { return qvtest::Sym(text, 'S', 2, 0); }

// Little-endian read: the loop takes the byte at the highest offset first, so bytes 0x34, 0x12
// with width 2 go 0x12, then 0x1234. There is no bounds check, so callers must know the size of b
// first; a width above 8 would shift the top bytes out.
uint64_t Le(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// What the last callback delivered, copied so that a test can look at it after the callback has
// returned. Reads and writes take the mutex, because an answer that comes over the socket need not
// arrive on the test's own thread.
struct Capture {
  std::mutex mutex;
  int calls = 0;
  uint32_t responseType = 0;
  _QVTICKHISTORY_RESPONSE response{};
  bool recordsNull = true;
  std::vector<_QVTICKHISTORY_RECORD> records;
};
// Shared by all tests here. SetUp resets only the call count and the records; the other members
// keep the values of the previous call, so read them only after a new call has been counted.
Capture g_capture;

void OnTicks(uint64_t, QVTickHistoryResponseType type, _QVTICKHISTORY_RESPONSE* response,
             _QVTICKHISTORY_RECORD* records) {
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  ++g_capture.calls;
  g_capture.responseType = type;
  // Assumes a response is present even when there are no records; only the records pointer may be
  // null.
  g_capture.response = *response;
  g_capture.recordsNull = records == nullptr;
  g_capture.records.clear();
  QVTickHistoryDBResponseParser parser(response, records);
  // The walk relies on the parser and not on the announced count. For an empty answer
  // MoveToFirstRecord gives false, so a null records pointer is never read.
  if (parser.MoveToFirstRecord()) {
    size_t i = 0;
    do {
      // i advances in step with the parser's cursor, which checks on the way that the cursor and
      // the plain array agree on each record.
      EXPECT_EQ(parser.GetRecordIndex(), V(records[i].recordIndex));
      g_capture.records.push_back(records[i++]);
    } while (parser.MoveToNextRecord());
  }
}

qvsim::HistoryHead Head(uint64_t id, uint32_t count) {
  qvsim::HistoryHead h;
  h.requestId = id;
  h.symbol = qvsim::MakeWireSymbol("IBM", 'S', 2);
  h.recordCount = count;
  // Status 3 and response type 4 differ from each other and from zero, so a swapped or forgotten
  // header field shows up in the tests that check them.
  h.symbolStatus = 3;
  h.responseType = 4;
  return h;
}

// The announced count is written as given and is not compared with the records, which lets the
// hostile cases announce four billion records and send two.
Bytes Body(uint64_t id, uint32_t count, const Bytes& records) {
  Bytes b = qvsim::HistoryHeadBytes(Head(id, count));
  b.insert(b.end(), records.begin(), records.end());
  return b;
}

TickHistoryAnswer Decode(const Bytes& body) {
  TickHistoryAnswer a;
  EXPECT_TRUE(DecodeTickHistoryAnswer(body.data(), static_cast<uint32_t>(body.size()), a));
  // The response must report the number of records decoded, not the number announced: two records
  // announced as 0 or as 0xFFFFFFFF both have to give 2 here.
  EXPECT_EQ(V(a.response.recordCount), a.records.size());
  return a;
}

WireTick Quote() {
  WireTick t;
  t.kind = 2;
  return t;
}
WireTick Trade() {
  WireTick t;
  t.kind = 1;
  return t;
}

// The public record a wire tick's full state should become.
void ExpectRecord(const _QVTICKHISTORY_RECORD& r, const WireTick& t) {
  // Trade and quote fields lie over the same bytes, so comparing under the wrong type would mean
  // nothing. The ASSERT leaves only this function; a caller's loop goes on unless it checks for
  // failure itself.
  ASSERT_EQ(V(r.recordType), t.kind);
  EXPECT_EQ(V(r.recordIndex), t.index);
  // t.time has to be the absolute time in microseconds since the epoch. The encoder takes the
  // delta as a separate argument, so tests that build ticks by hand set the time before they call
  // this.
  const _QVTIME time = EpochMicrosToTime(t.time);
  EXPECT_EQ(0, std::memcmp(&r.dateTime, &time, sizeof time));
  // Builds the expected price with the library's own conversion and compares all its bytes, so
  // this shows that the right mantissa and code arrived. Whether the conversion is right is
  // checked by the literal values elsewhere, such as 123456 with code 3 giving 123.456.
  auto price = [](const _QVPRICE& p, const qvsim::WirePrice& w) {
    const _QVPRICE e = MakeQVPrice(w.mantissa, w.code);
    EXPECT_EQ(0, std::memcmp(&p, &e, sizeof e));
  };
  if (t.kind == 1) {
    price(r.trade.lastPrice, t.last);
    EXPECT_EQ(V(r.trade.lastSize), t.lastSize);
    EXPECT_EQ(V(r.trade.lastExchange), t.lastExchange);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(V(r.trade.tradeConditions[i]), (t.conditions >> (8 * i)) & 0xFF);
    for (uint8_t b : r.trade.reserved) EXPECT_EQ(b, 0);
  } else {
    price(r.quote.bidPrice, t.bid);
    price(r.quote.askPrice, t.ask);
    EXPECT_EQ(V(r.quote.bidSize), t.bidSize);
    EXPECT_EQ(V(r.quote.askSize), t.askSize);
    EXPECT_EQ(V(r.quote.bidExchange), t.bidExchange);
    EXPECT_EQ(V(r.quote.askExchange), t.askExchange);
    EXPECT_EQ(V(r.quote.quoteCondition), t.quoteCondition);
  }
}

class TickHistoryTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // std::mutex is not recursive and this lock lasts until SetUp returns, so nothing called below
    // it here may run OnTicks or Calls on this thread.
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.calls = 0;
    g_capture.records.clear();
    session_ = MakeSession();
  }
  Session* S() { return SessionOf(session_); }
  // Creating a request already stores its body under the returned id, so the builders can be
  // checked without sending anything.
  Bytes StoredBody(uint64_t id) {
    Request r;
    EXPECT_TRUE(S()->GetRequests()->Get(id, r));
    EXPECT_EQ(r.GetMessageType(), 5u);
    return r.GetBody();
  }
  // Takes the capture lock itself, so a test must not call it while holding g_capture.mutex; tests
  // ask for the count first and lock afterwards.
  int Calls() {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    return g_capture.calls;
  }
  uint64_t session_ = 0;
};

TEST_F(TickHistoryTest, EachOverloadWritesItsFieldsAndZerosTheRest) {
  // The single microsecond makes the expected count odd at its last digit, so a builder that
  // dropped the fraction of a second would fail.
  const _QVTIME begin{2024, 5, 6, 9, 30, 0, 1};
  const _QVTIME end{2024, 5, 6, 9, 31, 0, 0};
  const uint64_t b = Helpers::QVTimeToEpochMicros(begin), e = Helpers::QVTimeToEpochMicros(end);
  const _QVSYMBOL symbol = Symbol("IBM");
  struct Case {
    const char* name;
    uint64_t id;
    uint8_t quotes, trades, cursor;
    uint32_t count;
    uint64_t begin, end;
  };
  // The builders take the trades flag before the quotes flag, while the body holds quotes at
  // offset 43 and trades at 44; true, false therefore becomes 0, 1. The cursor is sent as one
  // byte, so 0x2FE is stored as 0xFE. Fields an overload has no argument for are expected as zero.
  const Case cases[] = {
      {"range", QVCreateTickHistoryDbRequest(session_, symbol, true, false, begin, end, &OnTicks),
       0, 1, 0, 0, b, e},
      {"start and count",
       QVCreateTickHistoryDbRequest(session_, symbol, false, true, begin, 77,
                                    static_cast<QVCursorType>(0x2FE), &OnTicks),
       1, 0, 0xFE, 77, b, 0},
      {"count only", QVCreateTickHistoryDbRequest(session_, symbol, true, true, 123456, nullptr), 1,
       1, 0, 123456, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(V(c.id), 0u);
    const Bytes body = StoredBody(c.id);
    // Has to stop the test on a mismatch, since the reads at fixed offsets below are unchecked.
    ASSERT_EQ(body.size(), 130u);
    EXPECT_EQ(body[0], 'I');
    EXPECT_EQ(body[32], 'S');
    EXPECT_EQ(body[33], 2);
    EXPECT_EQ(Le(body, 35, 8), c.id);
    EXPECT_EQ(body[43], c.quotes);
    EXPECT_EQ(body[44], c.trades);
    EXPECT_EQ(body[45], c.cursor);
    EXPECT_EQ(Le(body, 46, 4), c.count);
    EXPECT_EQ(Le(body, 50, 8), c.begin);
    EXPECT_EQ(Le(body, 58, 8), c.end);
    for (size_t i = 66; i < 130; ++i) ASSERT_EQ(body[i], 0) << i;
  }
}

TEST_F(TickHistoryTest, QuoteFieldsWithAClearMaskBitCarryOver) {
  WireTick first = Quote();
  first.bid = {1001, 2};
  first.ask = {1003, 2};
  first.bidSize = 300;
  first.askSize = 70000;
  first.bidExchange = 5;
  first.askExchange = 6;
  first.quoteCondition = 7;
  first.index = 1;
  // Starts as a copy of the first tick because it describes the full state expected after
  // decoding, although only the bid is sent for it.
  WireTick second = first;
  second.bid = {999, 22};
  second.index = 2;
  Bytes records;
  qvsim::AppendTickRecord(records, first, 100,
                          kQuoteBid | kQuoteAsk | kQuoteBidSize | kQuoteAskSize |
                              kQuoteBidExchange | kQuoteAskExchange | kQuoteCondition);
  qvsim::AppendTickRecord(records, second, 0, kQuoteBid);
  const TickHistoryAnswer a = Decode(Body(1, 2, records));
  ASSERT_EQ(a.records.size(), 2u);
  // The deltas are 100 and 0, so both quotes stand at 100 microseconds after the epoch.
  second.time = first.time = 100;
  ExpectRecord(a.records[0], first);
  ExpectRecord(a.records[1], second);
  EXPECT_DOUBLE_EQ(V(a.records[1].quote.bidPrice.value), -9.99);
  EXPECT_EQ(V(a.response.symbolStatus), 3u);
  EXPECT_EQ(V(a.responseType), 4);
}

// The second trade's delta of 5 counts from the previous trade at 10 and gives 15. A running time
// shared by both kinds would give 65, because the quote in between adds 50.
TEST_F(TickHistoryTest, EachKindKeepsItsOwnRunningTime) {
  Bytes records;
  WireTick t = Trade(), q = Quote();
  qvsim::AppendTickRecord(records, t, 10, 0);
  qvsim::AppendTickRecord(records, q, 50, 0);
  qvsim::AppendTickRecord(records, t, 5, 0);
  const TickHistoryAnswer a = Decode(Body(1, 3, records));
  ASSERT_EQ(a.records.size(), 3u);
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(a.records[0].dateTime), 10u);
  EXPECT_EQ(V(a.records[0].dateTime.year), 1970);
  EXPECT_EQ(V(a.records[0].dateTime.microsecond), 10u);
  EXPECT_EQ(V(a.records[1].dateTime.microsecond), 50u);
  EXPECT_EQ(V(a.records[2].dateTime.microsecond), 15u);
  EXPECT_EQ(V(a.records[1].recordType), QVTickHistoryRecordQuote);
}

TEST_F(TickHistoryTest, TradeConditionsComeFromTheLowByteUp) {
  WireTick t = Trade();
  t.conditions = 9u | (10u << 8) | (11u << 16) | (12u << 24);
  t.last = {123456, 3};
  t.lastSize = 0xFFFFFFFFu;
  t.lastExchange = 200;
  Bytes records;
  qvsim::AppendTickRecord(records, t, 1,
                          kTradeConditions | kTradePrice | kTradeSize | kTradeExchange);
  const TickHistoryAnswer a = Decode(Body(1, 1, records));
  ASSERT_EQ(a.records.size(), 1u);
  t.time = 1;
  ExpectRecord(a.records[0], t);
  // The parser takes non-const pointers and the decoded answer is const, hence the copy of the
  // response and the const_cast for the records.
  _QVTICKHISTORY_RESPONSE response = a.response;
  QVTickHistoryDBResponseParser p(&response, const_cast<_QVTICKHISTORY_RECORD*>(a.records.data()));
  ASSERT_TRUE(p.MoveToFirstRecord());
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p.GetTradeCondition(i), 9 + i);
  // There are four conditions, so index 4 is one past the last and must give zero instead of
  // reading the bytes that follow.
  EXPECT_EQ(p.GetTradeCondition(4), 0u);
  EXPECT_EQ(p.GetTradeConditions()[3], 12u);
  EXPECT_DOUBLE_EQ(p.GetTradeLastPrice().value, 123.456);
  EXPECT_EQ(p.GetTradeLastPrice().precision, 3);
  EXPECT_EQ(p.GetTradeLastSize(), 0xFFFFFFFFu);
  EXPECT_EQ(p.GetTradeLastExchange(), 200u);
  EXPECT_EQ(p.GetRecordType(), QVTickHistoryRecordTrade);
}

// The trade getters do not look at the record type: on a quote they return whatever the quote
// stored at the same place. Callers have to check GetRecordType themselves.
TEST_F(TickHistoryTest, ParserReadsTheBytesWhateverTheRecordType) {
  WireTick q = Quote();
  q.bidExchange = 17;
  q.askExchange = 0x21;
  q.quoteCondition = 3;
  q.bid = {5, 1};
  q.askSize = 8;
  Bytes records;
  qvsim::AppendTickRecord(
      records, q, 7,
      kQuoteBidExchange | kQuoteAskExchange | kQuoteCondition | kQuoteBid | kQuoteAskSize);
  TickHistoryAnswer a = Decode(Body(1, 1, records));
  QVTickHistoryDBResponseParser p(&a.response, a.records.data());
  ASSERT_TRUE(p.MoveToFirstRecord());
  EXPECT_EQ(p.GetTradeLastExchange(), 17u);  // the bid exchange's bytes
  EXPECT_EQ(p.GetTradeCondition(0), 0x21u);  // the ask exchange's bytes
  EXPECT_EQ(p.GetQuoteBidExchange(), 17u);
  EXPECT_EQ(p.GetQuoteAskExchange(), 0x21u);
  EXPECT_EQ(p.GetQuoteCondition(), 3u);
  EXPECT_DOUBLE_EQ(p.GetQuoteBidPrice().value, 0.5);
  EXPECT_EQ(p.GetQuoteAskPrice().value, 0.0);
  EXPECT_EQ(p.GetQuoteAskSize(), 8u);
  EXPECT_EQ(p.GetQuoteBidSize(), 0u);
  EXPECT_FALSE(p.MoveToNextRecord());
  // Off the end every getter gives zeros.
  EXPECT_EQ(p.GetRecordType(), 0u);
  EXPECT_EQ(p.GetRecordIndex(), 0u);
  EXPECT_EQ(p.GetRecordDateTime().year, 0);
  EXPECT_EQ(p.GetTradeConditions(), nullptr);
  EXPECT_EQ(p.GetQuoteBidExchange(), 0u);
  EXPECT_EQ(p.GetQuoteBidPrice().precision, 0);
  EXPECT_EQ(p.GetTradeLastSize(), 0u);
  // Count and symbol belong to the response and not to a record, so they stay readable after the
  // cursor has run off the end.
  EXPECT_EQ(p.GetRecordCount(), 1u);
  EXPECT_EQ(p.GetSymbol(), &a.response.symbol);
}

// Here complete means that the decoder did not stop inside a record; it says nothing about whether
// the announced count was reached.
struct HostileCase {
  const char* name;
  uint32_t announced;
  Bytes records;
  size_t expected;
  bool complete;
};

TEST_F(TickHistoryTest, HostileBodiesDecodeOnlyWholeRecords) {
  WireTick t = Trade();
  // A mantissa of 300 needs two varint bytes, 0xAC 0x02. The first has its continuation bit set,
  // so a body that ends after 0xAC is cut inside the number.
  t.last = {300, 2};
  t.conditions = 0xFFFFFFFF;
  Bytes one;
  qvsim::AppendTickRecord(one, t, 1, kTradePrice | kTradeConditions);
  Bytes two = one;
  qvsim::AppendTickRecord(two, t, 1, kTradePrice);
  Bytes unknown = one;
  WireTick odd = t;
  odd.kind = 9;
  qvsim::AppendTickRecord(unknown, odd, 77, 0xFF);  // head only
  // A good record after the unknown one proves that the decoder skipped exactly the unknown head
  // and found the next record's start.
  unknown.insert(unknown.end(), one.begin(), one.end());
  Bytes cutField = one;
  cutField.insert(cutField.end(), {1, 1, 1, kTradePrice, 0xAC});  // mantissa cut off
  Bytes cutHead = one;
  cutHead.insert(cutHead.end(), {2, 0x80});  // time delta cut off
  Bytes cutCode = one;
  cutCode.insert(cutCode.end(), {1, 1, 1, kTradePrice, 0x05});  // code byte missing
  const HostileCase cases[] = {
      {"empty", 0, {}, 0, true},
      {"count of four billion, two records", 0xFFFFFFFFu, two, 2, true},
      {"count zero, two records", 0, two, 2, true},
      {"unknown kind skipped", 2, unknown, 2, true},
      {"field cut off", 2, cutField, 1, false},
      {"head cut off", 2, cutHead, 1, false},
      {"code missing", 2, cutCode, 1, false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = Body(1, c.announced, c.records);
    // Even a record with an empty mask takes four bytes (kind, time delta, index, mask), which is
    // where the division by 4 in the capacity check below comes from.
    const TickHistoryAnswer a = Decode(body);
    EXPECT_EQ(a.records.size(), c.expected);
    EXPECT_EQ(V(a.complete), c.complete);
    // The reservation never exceeds what the body could hold.
    EXPECT_LE(a.records.capacity(), std::max<size_t>(c.records.size() / 4, c.expected));
  }
  // Every cut of a longer answer: nothing past the body, counts consistent.
  const Bytes full = qvsim::TickHistoryBody(Head(1, 400), qvsim::GenerateTicks(400, 3));
  size_t previous = 0;
  // Decode fails the test when a body is refused, so the cuts begin at a length the decoder must
  // already accept.
  for (size_t n = 113; n <= full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + n);
    const TickHistoryAnswer a = Decode(cut);
    // One more byte can complete a record but never take one away, so the count must not fall as
    // the cut moves on.
    ASSERT_GE(a.records.size(), previous);
    previous = a.records.size();
  }
  EXPECT_EQ(previous, 400u);
}

// The first answer leaves a bid, an ask size and a running time of 1000. The second is a quote
// with an empty mask and delta 1, so anything kept from the first would show as a non-zero field
// or as time 1001.
TEST_F(TickHistoryTest, EveryAnswerStartsFromZero) {
  WireTick q = Quote();
  q.bid = {10, 0};
  q.askSize = 5;
  Bytes records;
  qvsim::AppendTickRecord(records, q, 1000, kQuoteBid | kQuoteAskSize);
  Bytes second;
  qvsim::AppendTickRecord(second, Quote(), 1, 0);
  const uint64_t a =
      QVCreateTickHistoryDbRequest(session_, Symbol("IBM"), true, true, 10, &OnTicks);
  const uint64_t b =
      QVCreateTickHistoryDbRequest(session_, Symbol("IBM"), true, true, 10, &OnTicks);
  ServerConnection* conn = S()->GetServerConnection();
  const Bytes bodyA = Body(a, 1, records), bodyB = Body(b, 1, second);
  // Handing the body straight to the connection runs the callback before the call returns, so the
  // count can be checked without waiting.
  conn->HandleTickHistoryResponse(bodyA.data(), static_cast<uint32_t>(bodyA.size()));
  conn->HandleTickHistoryResponse(bodyB.data(), static_cast<uint32_t>(bodyB.size()));
  ASSERT_EQ(Calls(), 2);
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  ASSERT_EQ(g_capture.records.size(), 1u);
  WireTick expected = Quote();
  expected.time = 1;
  ExpectRecord(g_capture.records[0], expected);
  EXPECT_EQ(V(g_capture.responseType), 4u);
}

TEST_F(TickHistoryTest, EmptyShortAndUnknownAnswers) {
  const uint64_t id =
      QVCreateTickHistoryDbRequest(session_, Symbol("IBM"), true, true, 1, &OnTicks);
  const Bytes empty = Body(id, 0, {});
  ServerConnection* conn = S()->GetServerConnection();
  conn->HandleTickHistoryResponse(empty.data(), static_cast<uint32_t>(empty.size()));
  ASSERT_EQ(Calls(), 1);
  {
    // The inner block releases the lock before Calls takes it again further down.
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    EXPECT_TRUE(V(g_capture.recordsNull));
    EXPECT_EQ(V(g_capture.response.recordCount), 0u);
    QVTickHistoryDBResponseParser p(&g_capture.response, nullptr);
    EXPECT_FALSE(p.MoveToFirstRecord());
    EXPECT_EQ(p.GetTradeLastPrice().value, 0.0);
    EXPECT_EQ(p.GetTradeConditions(), nullptr);
    EXPECT_EQ(p.GetSymbolStatus(), static_cast<QVSymbolStatusType>(3));
  }
  const uint64_t shortId =
      QVCreateTickHistoryDbRequest(session_, Symbol("IBM"), true, true, 1, &OnTicks);
  Bytes cut = Body(shortId, 0, {});
  cut.resize(60);
  conn->HandleTickHistoryResponse(cut.data(), static_cast<uint32_t>(cut.size()));
  Request r;
  EXPECT_TRUE(S()->GetRequests()->Get(shortId, r));  // dropped, left to time out
  EXPECT_EQ(Calls(), 1);
}

// Varints longer than 8 bytes (sent with needless continuation groups) take
// the checked path wherever they stand; the records come out as from the
// shortest encoding. Decoding into the same answer again gives the same.
TEST(TickHistoryDecodeTest, LongVarintsDecodeAsShortOnes) {
  auto var = [](Bytes& out, uint64_t v, size_t length) {
    const size_t first = out.size();
    qvsim::AppendVarUInt(out, v);
    // Values already long enough stay as they are, so length 0 means the shortest form. For 5 with
    // length 3 the bytes become 0x85, 0x80, 0x00: the added groups carry only zero bits and the
    // value stays 5.
    if (out.size() - first >= length) return;
    out.back() |= 0x80;
    while (out.size() - first < length - 1) out.push_back(0x80);
    out.push_back(0x00);
  };
  const size_t lengths[] = {0, 9, 10, 12, 3};
  Bytes shortest, padded;
  uint64_t seed = 7;
  for (uint32_t i = 0; i < 60; ++i) {
    for (int form = 0; form < 2; ++form) {
      Bytes& out = form == 0 ? shortest : padded;
      const size_t len = form == 0 ? 0 : lengths[(i + 2) % 5];
      // Depends only on i, so both forms carry the same values and differ only in how the varints
      // are padded.
      uint64_t r = seed + i * 0x9E3779B97F4A7C15ULL;
      const bool trade = i % 3 == 0;
      out.push_back(trade ? 1 : 2);
      var(out, r % 5000, len);  // time delta
      // i % 5 == 1 selects the length 12 above, so in the padded form an index is either 12 bytes
      // long or in its shortest form.
      var(out, i, i % 5 == 1 ? len : 0);
      out.push_back(trade ? 0x3C : 0xFE);
      const int varints = trade ? 3 : 4;
      // A trade with mask 0x3C has four fields: price, varint, byte, varint. A quote with 0xFE has
      // seven: two prices, two varints, three bytes. The order must match the decoder's, or
      // everything after the first difference is misread.
      for (int f = 0; f < varints + (trade ? 1 : 3); ++f) {
        r = r * 6364136223846793005ULL + 1442695040888963407ULL;
        const bool isPrice = trade ? f == 0 : f < 2;
        const bool isByte = trade ? f == 2 : f >= 4;
        if (isByte) {
          out.push_back(static_cast<uint8_t>(r >> 40));
        } else {
          // Padding alternates between fields and between records, so long varints stand next to
          // short ones in different positions.
          var(out, static_cast<uint32_t>(r >> 16), (f + i) % 2 ? len : 0);
          if (isPrice) out.push_back(static_cast<uint8_t>((r >> 8) % 30));
        }
      }
    }
  }
  const TickHistoryAnswer a = Decode(Body(1, 60, shortest));
  TickHistoryAnswer b;
  // The second round decodes into an answer that already holds 60 records; they must be replaced,
  // not added to.
  for (int round = 0; round < 2; ++round) {
    const Bytes body = Body(1, 60, padded);
    ASSERT_TRUE(DecodeTickHistoryAnswer(body.data(), static_cast<uint32_t>(body.size()), b));
    ASSERT_EQ(a.records.size(), 60u);
    ASSERT_EQ(b.records.size(), 60u);
    EXPECT_TRUE(b.complete);
    // Compares raw memory, so bytes that a record kind does not use must also be the same in both
    // answers.
    EXPECT_EQ(0, std::memcmp(a.records.data(), b.records.data(),
                             a.records.size() * sizeof(_QVTICKHISTORY_RECORD)));
  }
}

// Generated answers over the socket, with changed-field and full masks.
TEST_F(TickHistoryTest, GeneratedTicksFromTheServer) {
  qvsim::Server server;
  // Declared after the server it refers to, so it is destroyed first.
  qvsim::HistoryService history(server);
  history.SetSeed(5);
  const uint64_t session = MakeSession();
  ASSERT_TRUE(Start(session, server.Port()));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session, 1));
  const uint64_t id =
      QVCreateTickHistoryDbRequest(session, Symbol("IBM"), true, true, 20000, &OnTicks);
  ASSERT_TRUE(QVSendRequest(session, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls() == 1; }, 30s));
  // Seed, count and start time must match what the service uses for its answer, or the two
  // sequences differ from the start.
  const auto expected = qvsim::GenerateTicks(20000, 5, 1'700'000'000'000'000ULL);
  {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    ASSERT_EQ(g_capture.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectRecord(g_capture.records[i], expected[i]);
      // One wrong record usually makes the following ones wrong too, as fields and times carry
      // over; stopping here avoids thousands of repeated failures.
      if (::testing::Test::HasFailure()) break;
    }
  }
  // The same ticks with every field sent each time decode the same.
  const Bytes full = qvsim::TickHistoryBody(Head(1, 20000), expected, true);
  const TickHistoryAnswer a = Decode(full);
  ASSERT_EQ(a.records.size(), expected.size());
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  // The captured records came from the server's answer and these from a body with full masks, so
  // equal bytes show that carried fields and resent fields end in the same state.
  EXPECT_EQ(0, std::memcmp(a.records.data(), g_capture.records.data(),
                           a.records.size() * sizeof(_QVTICKHISTORY_RECORD)));
}

}  // namespace
