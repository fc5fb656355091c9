// Trading: the request bodies of the seven builders, the answers handed on
// (series bounded by the records present, message lists cut before an
// incomplete message, the modify answer's text always ended), hostile and
// short bodies, executions, and over the socket: every request as the
// simulated server deciphers it under the session's own key, no request
// enciphered under the built-in key, and an order lost with its connection
// reported to the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "families/trading/Trading.h"
#include "net/ServerConnection.h"
#include "qvsim/LoginService.h"
#include "qvsim/TradingService.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvsim::TradingRequest;
using qvsim::TradingService;
using qvtest::Recorder;
using namespace std::chrono_literals;

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

_QVTRADING_ACCOUNT Account(uint8_t seed) {
  _QVTRADING_ACCOUNT a;
  const Bytes b = Pattern(sizeof a, seed);
  std::memcpy(&a, b.data(), sizeof a);
  return a;
}

_QVTRADING_ORDER Order(uint8_t seed) {
  _QVTRADING_ORDER o;
  const Bytes b = Pattern(sizeof o, seed);
  std::memcpy(&o, b.data(), sizeof o);
  return o;
}

template <typename T>
Bytes BytesOf(const T& record) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the callbacks received, copied out while they ran.
struct Call {
  uint16_t answer = 0;  // the answer type the callback belongs to
  uint64_t id = 0;
  Bytes account;
  Bytes record;                // balances or the order
  std::vector<Bytes> records;  // the series
  bool seriesNull = false;
  uint32_t count = 0;
  std::vector<std::u16string> messages;
  bool messagesNull = false;
  std::string text;
  size_t textLength = 0;
};

std::mutex g_mutex;
std::vector<Call> g_calls;
std::vector<Bytes> g_executions;
std::vector<uint64_t> g_timeouts;

void Push(Call c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::move(c));
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

template <typename T>
void CopySeries(Call& c, const T* first, uint32_t count) {
  c.seriesNull = first == nullptr;
  c.count = count;
  for (uint32_t i = 0; first != nullptr && i < count; ++i) c.records.push_back(BytesOf(first[i]));
}

void CopyMessages(Call& c, const QVWCHAR** messages, uint32_t count) {
  c.messagesNull = messages == nullptr;
  c.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string s;
    for (const QVWCHAR* p = messages[i]; *p != 0; ++p) s.push_back(static_cast<char16_t>(*p));
    c.messages.push_back(s);
  }
}

void OnAccounts(uint64_t id, const _QVTRADING_ACCOUNT* first, uint16_t count) {
  Call c;
  c.answer = 101;
  c.id = id;
  CopySeries(c, first, count);
  Push(c);
}

void OnBalances(uint64_t id, const _QVTRADING_ACCOUNT& account,
                const _QVTRADING_BALANCES& balances) {
  Call c;
  c.answer = 103;
  c.id = id;
  c.account = BytesOf(account);
  c.record = BytesOf(balances);
  Push(c);
}

void OnOrders(uint64_t id, const _QVTRADING_ACCOUNT& account, const _QVTRADING_ORDER* first,
              uint32_t count) {
  Call c;
  c.answer = 105;
  c.id = id;
  c.account = BytesOf(account);
  CopySeries(c, first, count);
  Push(c);
}

void OnPositions(uint64_t id, const _QVTRADING_ACCOUNT& account, const _QVTRADING_POSITION* first,
                 uint32_t count) {
  Call c;
  c.answer = 107;
  c.id = id;
  c.account = BytesOf(account);
  CopySeries(c, first, count);
  Push(c);
}

void OrderLike(uint16_t answer, uint64_t id, const _QVTRADING_ACCOUNT& account,
               const _QVTRADING_ORDER& order, const QVWCHAR** messages, uint32_t count) {
  Call c;
  c.answer = answer;
  c.id = id;
  c.account = BytesOf(account);
  c.record = BytesOf(order);
  CopyMessages(c, messages, count);
  Push(c);
}

void OnOrder(uint64_t id, const _QVTRADING_ACCOUNT& account, const _QVTRADING_ORDER& order,
             const QVWCHAR** messages, uint32_t count) {
  OrderLike(109, id, account, order, messages, count);
}

void OnCancel(uint64_t id, const _QVTRADING_ACCOUNT& account, const _QVTRADING_ORDER& order,
              const QVWCHAR** messages, uint32_t count) {
  OrderLike(113, id, account, order, messages, count);
}

void OnModify(uint64_t id, const _QVTRADING_ACCOUNT& account, const _QVTRADING_ORDER& order,
              const char* text, const QVWCHAR** messages, uint32_t count) {
  Call c;
  c.answer = 111;
  c.id = id;
  c.account = BytesOf(account);
  c.record = BytesOf(order);
  c.textLength = std::strlen(text);  // reads only up to the terminator promised
  c.text = text;
  CopyMessages(c, messages, count);
  Push(c);
}

void OnExecution(const _QVTRADING_EXECUTION& execution) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_executions.push_back(BytesOf(execution));
}

std::vector<Bytes> Executions() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_executions;
}

void OnTimeout(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timeouts.push_back(id);
}

std::vector<uint64_t> Timeouts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_timeouts;
}

// Called by the sessions of the socket tests just before a request from the
// table is written, on the writing thread.
std::mutex g_hookMutex;
std::function<void(uint64_t)> g_beforeWrite;

void SetBeforeWrite(std::function<void(uint64_t)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_beforeWrite = std::move(hook);
}

void BeforeWrite(uint64_t id) {
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_beforeWrite;
  }
  if (hook) hook(id);
}

class TradingTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_executions.clear();
    g_timeouts.clear();
    session_ = MakeSession();
  }
  Session* S() { return SessionOf(session_); }
  bool Stored(uint64_t id) {
    Request r;
    return S()->GetRequests()->Get(id, r);
  }
  Request StoredRequest(uint64_t id) {
    Request r;
    EXPECT_TRUE(S()->GetRequests()->Get(id, r));
    return r;
  }
  void Deliver(uint16_t type, const Bytes& body) {
    ServerConnection* c = S()->GetServerConnection();
    const uint8_t* p = body.empty() ? nullptr : body.data();
    const uint32_t n = static_cast<uint32_t>(body.size());
    switch (type) {
      case 101:
        c->HandleTradingAccountListResponse(p, n);
        break;
      case 103:
        c->HandleTradingBalancesResponse(p, n);
        break;
      case 105:
        c->HandleTradingOrderListResponse(p, n);
        break;
      case 107:
        c->HandleTradingPositionListResponse(p, n);
        break;
      case 109:
        c->HandleTradingOrderResponse(p, n);
        break;
      case 111:
        c->HandleTradingOrderModifyResponse(p, n);
        break;
      case 113:
        c->HandleTradingOrderCancelResponse(p, n);
        break;
      case 114:
        c->HandleTradeExecution(p, n);
        break;
      default:
        FAIL() << "no trading answer " << type;
    }
  }
  // A request of the family that the answer type belongs to.
  uint64_t RequestFor(uint16_t answer) {
    const _QVTRADING_ACCOUNT a = Account(1);
    const _QVTRADING_ORDER o = Order(2);
    switch (answer) {
      case 101:
        return QVCreateTradingAccountListRequest(session_, &OnAccounts);
      case 103:
        return QVCreateTradingBalancesRequest(session_, a, &OnBalances);
      case 105:
        return QVCreateTradingOrderListRequest(session_, a, &OnOrders);
      case 107:
        return QVCreateTradingPositionListRequest(session_, a, &OnPositions);
      case 109:
        return QVCreateTradingOrderRequest(session_, a, o, &OnOrder);
      case 111:
        return QVCreateTradingOrderModifyRequest(session_, a, o, o, &OnModify);
      case 113:
        return QVCreateTradingOrderCancelRequest(session_, a, o, &OnCancel);
      default:
        return 0;
    }
  }

  uint64_t session_ = 0;
};

TEST_F(TradingTest, BuildersCopyTheRecordsByteForByte) {
  const _QVTRADING_ACCOUNT a = Account(10);
  const _QVTRADING_ORDER o1 = Order(20);
  const _QVTRADING_ORDER o2 = Order(30);
  struct Case {
    std::function<uint64_t()> build;
    uint32_t type;
    size_t size;
    bool encrypted;
    std::function<Bytes()> tail;  // what follows the id
  };
  const Case cases[] = {
      {[&] { return QVCreateTradingAccountListRequest(session_, &OnAccounts); }, 100, 8, false,
       [] { return Bytes(); }},
      {[&] { return QVCreateTradingBalancesRequest(session_, a, &OnBalances); }, 102, 148, true,
       [&] { return BytesOf(a); }},
      {[&] { return QVCreateTradingOrderListRequest(session_, a, &OnOrders); }, 104, 148, true,
       [&] { return BytesOf(a); }},
      {[&] { return QVCreateTradingPositionListRequest(session_, a, &OnPositions); }, 106, 148,
       true, [&] { return BytesOf(a); }},
      {[&] { return QVCreateTradingOrderRequest(session_, a, o1, &OnOrder); }, 108, 333, true,
       [&] {
         return Cat({BytesOf(a), BytesOf(o1)});
       }},
      {[&] { return QVCreateTradingOrderModifyRequest(session_, a, o1, o2, &OnModify); }, 110, 518,
       true,
       [&] {
         return Cat({BytesOf(a), BytesOf(o1), BytesOf(o2)});
       }},
      // Two equal orders: the order twice.
      {[&] { return QVCreateTradingOrderModifyRequest(session_, a, o1, o1, &OnModify); }, 110, 518,
       true,
       [&] {
         return Cat({BytesOf(a), BytesOf(o1), BytesOf(o1)});
       }},
      {[&] { return QVCreateTradingOrderCancelRequest(session_, a, o2, &OnCancel); }, 112, 333,
       true,
       [&] {
         return Cat({BytesOf(a), BytesOf(o2)});
       }},
  };
  uint64_t last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const uint64_t id = c.build();
    ASSERT_GT(id, last);
    last = id;
    const Request r = StoredRequest(id);
    EXPECT_EQ(r.GetMessageType(), c.type);
    EXPECT_EQ(r.IsEncrypted(), c.encrypted);
    EXPECT_EQ(r.IsReportedWhenDropped(), c.type >= 108);
    EXPECT_EQ(r.GetBody().size(), c.size);
    EXPECT_EQ(r.GetBody(), Cat({qvtest::U64Body(id), c.tail()}));
  }

  // Nothing is built while the API is not initialised.
  ASSERT_TRUE(QVShutdownAPI());
  EXPECT_EQ(QVCreateTradingAccountListRequest(session_, &OnAccounts), 0u);
  EXPECT_EQ(QVCreateTradingBalancesRequest(session_, a, &OnBalances), 0u);
  EXPECT_EQ(QVCreateTradingOrderRequest(session_, a, o1, &OnOrder), 0u);
  EXPECT_EQ(QVCreateTradingOrderModifyRequest(session_, a, o1, o2, &OnModify), 0u);
  EXPECT_EQ(QVCreateTradingOrderCancelRequest(session_, a, o1, &OnCancel), 0u);
  QVTradingSetTradeExecutionCallback(session_, &OnExecution);
  ASSERT_TRUE(QVInitAPI());
  EXPECT_EQ(S()->GetTradeExecutionCallback(), nullptr);
}

TEST_F(TradingTest, SeriesCountNeverExceedsTheWholeRecordsPresent) {
  struct Case {
    uint16_t answer;
    uint32_t announced;
    size_t present;
    size_t extraBytes;  // a cut-off record after the whole ones
    uint32_t expected;
  };
  const Case cases[] = {
      {101, 0, 0, 0, 0},
      {101, 1, 1, 0, 1},
      {101, 4, 4, 0, 4},
      {101, 9, 2, 0, 2},
      {101, 3, 3, 139, 3},
      {101, 4, 3, 139, 3},
      {101, 65535, 1, 5, 1},
      {105, 0, 0, 0, 0},
      {105, 1, 1, 0, 1},
      {105, 3, 3, 0, 3},
      {105, 7, 2, 184, 2},
      {105, 0xFFFFFFFFu, 1, 0, 1},
      {105, 1, 3, 0, 1},
      {107, 0, 0, 0, 0},
      {107, 2, 2, 0, 2},
      {107, 5, 1, 119, 1},
      {107, 0xFFFFFFFFu, 0, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer << " announced " << c.announced << " present "
                                    << c.present << " extra " << c.extraBytes);
    const uint64_t id = RequestFor(c.answer);
    const size_t recordSize = c.answer == 101   ? sizeof(_QVTRADING_ACCOUNT)
                              : c.answer == 105 ? sizeof(_QVTRADING_ORDER)
                                                : sizeof(_QVTRADING_POSITION);
    std::vector<Bytes> records;
    for (size_t i = 0; i < c.present; ++i) records.push_back(Pattern(recordSize, uint8_t(40 + i)));
    Bytes body = c.answer == 101 ? TradingService::AccountListBody(id, records)
                                 : TradingService::SeriesBody(id, BytesOf(Account(3)), records);
    // The lie: another count over the same records.
    if (c.answer == 101) {
      body[9] = static_cast<uint8_t>(c.announced);
      body[10] = static_cast<uint8_t>(c.announced >> 8);
    } else {
      for (int i = 0; i < 4; ++i) body[149 + i] = static_cast<uint8_t>(c.announced >> (8 * i));
    }
    const Bytes extra = Pattern(c.extraBytes, 99);
    body.insert(body.end(), extra.begin(), extra.end());
    Deliver(c.answer, body);

    const auto calls = Calls();
    ASSERT_FALSE(calls.empty());
    const Call& got = calls.back();
    EXPECT_EQ(got.answer, c.answer);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.count, c.expected);
    EXPECT_EQ(got.seriesNull, c.expected == 0);
    EXPECT_EQ(got.records,
              std::vector<Bytes>(records.begin(), records.begin() + static_cast<long>(c.expected)));
    if (c.answer != 101) {
      EXPECT_EQ(got.account, BytesOf(Account(3)));
    }
    EXPECT_FALSE(Stored(id));
  }
}

TEST_F(TradingTest, BalancesAnswerHandsOnAccountAndBalances) {
  const uint64_t id = RequestFor(103);
  const Bytes balances = Pattern(sizeof(_QVTRADING_BALANCES), 77);
  Bytes body = TradingService::BalancesBody(id, BytesOf(Account(5)), balances);
  body.push_back(0xEE);  // bytes after the record are not handed on
  Deliver(103, body);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].account, BytesOf(Account(5)));
  EXPECT_EQ(calls[0].record, balances);
  EXPECT_FALSE(Stored(id));
}

// The message list of the order and cancel answers, as the service may send it.
TEST_F(TradingTest, MessageListsStopBeforeTheFirstIncompleteMessage) {
  auto list = [](uint16_t announced, std::vector<std::pair<uint16_t, Bytes>> messages) {
    Bytes out{static_cast<uint8_t>(announced), static_cast<uint8_t>(announced >> 8)};
    for (const auto& m : messages) {
      out.push_back(static_cast<uint8_t>(m.first));
      out.push_back(static_cast<uint8_t>(m.first >> 8));
      out.insert(out.end(), m.second.begin(), m.second.end());
    }
    return out;
  };
  auto u16 = [](const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes list;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {"two of 6 and 4 bytes", list(2, {{6, u16(u"abc")}, {4, u16(u"de")}}), {u"abc", u"de"}},
      {"none", list(0, {}), {}},
      {"one, wide units", list(1, {{4, u16(u"\u00e9\u4e2d")}}), {u"\u00e9\u4e2d"}},
      {"empty text", list(1, {{0, {}}}), {u""}},
      {"count larger than the list", list(3, {{2, u16(u"x")}, {2, u16(u"y")}}), {u"x", u"y"}},
      {"second cut off", list(2, {{2, u16(u"x")}, {10, u16(u"ab")}}), {u"x"}},
      {"length cut off", Cat({list(2, {{2, u16(u"x")}}), Bytes{5}}), {u"x"}},
      {"odd length", list(2, {{5, Cat({u16(u"ab"), Bytes{'!'}})}, {2, u16(u"c")}}), {u"ab", u"c"}},
      {"zero unit inside", list(1, {{6, u16(std::u16string(u"a\0b", 3))}}), {u"a"}},
      {"count with no messages", list(65535, {}), {}},
  };
  for (const uint16_t answer : {uint16_t{109}, uint16_t{113}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << answer << ": " << c.name);
      const uint64_t id = RequestFor(answer);
      const Bytes body =
          TradingService::OrderAnswerBody(id, BytesOf(Account(6)), BytesOf(Order(8)), {});
      // The encoder's empty list replaced by the case's.
      Bytes withList(body.begin(), body.begin() + 334);
      withList.insert(withList.end(), c.list.begin(), c.list.end());
      Deliver(answer, withList);
      const auto calls = Calls();
      ASSERT_FALSE(calls.empty());
      const Call& got = calls.back();
      EXPECT_EQ(got.answer, answer);
      EXPECT_EQ(got.id, id);
      EXPECT_EQ(got.account, BytesOf(Account(6)));
      EXPECT_EQ(got.record, BytesOf(Order(8)));
      EXPECT_EQ(got.messages, c.expected);
      EXPECT_EQ(got.count, c.expected.size());
      EXPECT_EQ(got.messagesNull, c.expected.empty());
      EXPECT_FALSE(Stored(id));
    }
  }
}

TEST_F(TradingTest, DecodedMessagesEndInAZeroUnit) {
  const Bytes body = Cat({Bytes(3, 0), TradingService::MessageList({u"abc", u"de"})});
  TradingMessages m;
  DecodeTradingMessages(body.data(), static_cast<uint32_t>(body.size()), 3, m);
  ASSERT_EQ(m.Count(), 2u);
  ASSERT_EQ(m.texts[0].size(), 4u);  // L / 2 + 1 units
  EXPECT_EQ(m.texts[0][3], 0);
  ASSERT_EQ(m.texts[1].size(), 3u);
  EXPECT_EQ(m.texts[1][2], 0);
  EXPECT_EQ(m.Array()[1], m.texts[1].data());
  // A list whose count the body does not hold gives nothing.
  DecodeTradingMessages(body.data(), 4, 3, m);
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_EQ(m.Array(), nullptr);
}

TEST_F(TradingTest, ModifyAnswerReadsOrderTextAndMessagesAtTheirOffsets) {
  struct Case {
    Bytes text;
    std::string expected;
  };
  const Case cases[] = {
      {Bytes{'m', 'o', 'v', 'e', 'd', 0, 'x'}, "moved"},
      {Bytes(50, 'T'), std::string(50, 'T')},  // all 50 used: ended by the library
      {Bytes(), ""},
  };
  for (const Case& c : cases) {
    const uint64_t id = RequestFor(111);
    const Bytes body = TradingService::ModifyAnswerBody(id, BytesOf(Account(7)), c.text,
                                                        BytesOf(Order(9)), {u"ok", u"done"});
    ASSERT_EQ(body[199], BytesOf(Order(9))[0]);
    ASSERT_EQ(body[384], 2);
    Deliver(111, body);
    const auto calls = Calls();
    ASSERT_FALSE(calls.empty());
    const Call& got = calls.back();
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.account, BytesOf(Account(7)));
    EXPECT_EQ(got.record, BytesOf(Order(9)));
    EXPECT_EQ(got.text, c.expected);
    EXPECT_EQ(got.textLength, c.expected.size());
    EXPECT_EQ(got.messages, (std::vector<std::u16string>{u"ok", u"done"}));
  }
}

TEST_F(TradingTest, ShortBodiesAreDroppedAndTheirRequestsLeftToTimeOut) {
  // The fixed part of each answer: what the callback receives by reference
  // or as a count.
  const std::pair<uint16_t, size_t> fixed[] = {
      {101, 11},  {103, 149 + sizeof(_QVTRADING_BALANCES)},
      {105, 153}, {107, 153},
      {109, 336}, {111, 386},
      {113, 336},
  };
  for (const auto& f : fixed) {
    SCOPED_TRACE(f.first);
    for (const size_t length : {size_t{0}, size_t{7}, size_t{8}, f.second - 1}) {
      const uint64_t id = RequestFor(f.first);
      Bytes body = Pattern(length, 1);
      if (length >= 8) body = Cat({qvtest::U64Body(id), Bytes(length - 8, 0)});
      Deliver(f.first, body);
      EXPECT_TRUE(Calls().empty()) << length;
      EXPECT_TRUE(Stored(id)) << length;
      QVCloseRequest(session_, id);
    }
    // Exactly the fixed part: an answer with nothing after it.
    const uint64_t id = RequestFor(f.first);
    Deliver(f.first, Cat({qvtest::U64Body(id), Bytes(f.second - 8, 0)}));
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 0u);
    EXPECT_FALSE(Stored(id));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
  }
}

TEST_F(TradingTest, AnswersFindOnlyTheirOwnFamilysRequest) {
  const uint16_t answers[] = {101, 103, 105, 107, 109, 111, 113};
  for (const uint16_t answer : answers) {
    SCOPED_TRACE(answer);
    const Bytes tail(600, 0);
    // Another family's request under the id: dropped, that request untouched.
    const uint16_t other = answer == 101 ? 103 : 101;
    const uint64_t foreign = RequestFor(other);
    Deliver(answer, Cat({qvtest::U64Body(foreign), tail}));
    EXPECT_TRUE(Stored(foreign));
    // No request under the id: ignored.
    Deliver(answer, Cat({qvtest::U64Body(foreign + 1000), tail}));
    EXPECT_TRUE(Calls().empty());
    QVCloseRequest(session_, foreign);
  }
  // A request without a callback is closed by its well-formed answer.
  const uint64_t id = QVCreateTradingOrderRequest(session_, Account(1), Order(1), nullptr);
  Deliver(109, TradingService::OrderAnswerBody(id, BytesOf(Account(1)), BytesOf(Order(1)), {u"x"}));
  EXPECT_FALSE(Stored(id));
  EXPECT_TRUE(Calls().empty());
}

// An order lost with its connection stays in the table, dropped, until its
// time-out reports it. The answers that act even for a request that is gone
// (login, quote stream) must not end it when they name its id.
TEST_F(TradingTest, AnOrderDroppedByAReconnectionIsEndedByItsTimeOutOnly) {
  SessionTiming timing = qvtest::FastTiming();
  timing.timeoutScanMs = 3600000;  // the time-out thread sleeps through the test
  session_ = MakeSession(30000, timing);
  const uint64_t id = QVCreateTradingOrderRequest(session_, Account(1), Order(1), &OnOrder);
  ASSERT_TRUE(S()->GetRequests()->SetTimeout(id, 600000, &OnTimeout));  // as if sent
  S()->GetRequests()->Reset();
  ASSERT_TRUE(StoredRequest(id).IsDropped());
  const Bytes body = Cat({qvtest::U64Body(id), Bytes(600, 0)});
  ServerConnection* c = S()->GetServerConnection();
  c->HandleQuoteStreamResponse(body.data(), static_cast<uint32_t>(body.size()));
  c->HandleLoginResponse(body.data(), static_cast<uint32_t>(body.size()));
  Deliver(109, TradingService::OrderAnswerBody(id, BytesOf(Account(1)), BytesOf(Order(1)), {u"x"}));
  EXPECT_TRUE(Calls().empty());
  // Still waiting for its time-out, unless the time-out thread's first scan
  // came late enough to report it already.
  if (Stored(id)) {
    EXPECT_TRUE(StoredRequest(id).IsDropped());
  } else {
    EXPECT_EQ(Timeouts(), std::vector<uint64_t>{id});
  }
}

TEST_F(TradingTest, ExecutionsGoToTheCallbackOnlyWhenSetAndWhole) {
  const Bytes record = Pattern(sizeof(_QVTRADING_EXECUTION), 50);
  Deliver(114, record);  // no callback yet: no effect
  Deliver(114, Bytes());
  QVTradingSetTradeExecutionCallback(session_, &OnExecution);
  Deliver(114, Bytes(record.begin(), record.end() - 1));  // short: dropped
  Deliver(114, Bytes());
  Deliver(114, record);
  Deliver(114, Cat({record, Bytes{1, 2, 3}}));  // only the record is handed on
  EXPECT_EQ(Executions(), (std::vector<Bytes>{record, record}));
  QVTradingSetTradeExecutionCallback(session_, nullptr);
  Deliver(114, record);
  EXPECT_EQ(Executions().size(), 2u);
}

// --- over the socket ---

class TradingSocketTest : public TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    login_.SetPassword(u"pw");
    qvtest::ManualClock::Set(1000);
    SessionTiming timing = qvtest::FastTiming(true);
    timing.beforeRequestWrite = &BeforeWrite;
    session_ = MakeSession(30000, timing);
    QVTradingSetTradeExecutionCallback(session_, &OnExecution);
    ASSERT_TRUE(Start(session_, server_.Port()));
    ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 1));
    conn_ = qvtest::Connection(server_);
  }
  void TearDown() override {
    SetBeforeWrite(nullptr);
    TradingTest::TearDown();
  }
  uint64_t BuildLogin() { return QVCreateLoginRequest(session_, Q(u"alice"), Q(u"pw"), nullptr); }
  void SendLogin(uint64_t id, size_t loginsBefore) {
    ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    ASSERT_TRUE(login_.WaitForRequests(loginsBefore + 1, 5s));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return SessionAccess::OwnKeyInForce(*S()); }));
  }
  std::vector<qvsim::ReceivedFrame> FramesOfType(uint16_t type) {
    std::vector<qvsim::ReceivedFrame> out;
    for (const auto& f : server_.AllFrames()) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

  qvsim::Server server_;
  qvsim::LoginService login_{server_};
  TradingService trading_{server_, &login_};
  int conn_ = 0;
};

TEST_F(TradingSocketTest, EveryRequestAsTheServerDeciphersItAndEveryAnswerBack) {
  const _QVTRADING_ACCOUNT a = Account(11);
  const Bytes balances = Pattern(sizeof(_QVTRADING_BALANCES), 12);
  const std::vector<Bytes> positions = {Pattern(sizeof(_QVTRADING_POSITION), 13),
                                        Pattern(sizeof(_QVTRADING_POSITION), 14)};
  trading_.AddAccount(u"alice", BytesOf(a), balances);
  trading_.AddAccount(u"alice", BytesOf(Account(15)), balances);
  trading_.AddAccount(u"bob", BytesOf(Account(16)), balances);  // not alice's
  trading_.SetPositions(u"alice", BytesOf(a), positions);
  trading_.SetMessages({u"accepted", u"routed"});
  trading_.SetModifyText(Bytes(50, 'M'));
  SendLogin(BuildLogin(), 0);

  const _QVTRADING_ORDER placed = Order(21);
  const _QVTRADING_ORDER wanted = Order(22);
  const std::vector<std::function<uint64_t()>> builders = {
      [&] { return QVCreateTradingAccountListRequest(session_, &OnAccounts); },
      [&] { return QVCreateTradingBalancesRequest(session_, a, &OnBalances); },
      [&] { return QVCreateTradingPositionListRequest(session_, a, &OnPositions); },
      [&] { return QVCreateTradingOrderRequest(session_, a, placed, &OnOrder); },
      [&] { return QVCreateTradingOrderListRequest(session_, a, &OnOrders); },
      [&] { return QVCreateTradingOrderModifyRequest(session_, a, placed, wanted, &OnModify); },
      [&] { return QVCreateTradingOrderCancelRequest(session_, a, wanted, &OnCancel); },
      [&] { return QVCreateTradingOrderListRequest(session_, a, &OnOrders); },
  };
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < builders.size(); ++i) {
    const uint64_t id = builders[i]();
    const Bytes body = StoredRequest(id).GetBody();
    ASSERT_TRUE(QVSendRequest(session_, id, 30000, &OnTimeout));
    // One at a time, so that the order list sees the order's effect.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls().size() == i + 1; })) << i;
    const TradingRequest seen = trading_.Requests().back();
    EXPECT_EQ(seen.requestId, id);
    EXPECT_EQ(seen.body, body);  // deciphered whole, under the session's own key
    EXPECT_EQ(seen.flags & 1, seen.type == 100 ? 0 : 1);
    EXPECT_FALSE(seen.decipherFailed);
    ids.push_back(id);
  }
  // The enciphered bodies are not readable under the built-in key.
  for (const auto& f : server_.AllFrames()) {
    if (f.type < 102 || f.type > 112) continue;
    Bytes plain;
    const bool readable =
        qvsim::wire::DecryptPayload(qvsim::InitialKey(), f.cipher.data(), f.cipher.size(), plain);
    EXPECT_FALSE(readable && plain == f.body) << f.type;
  }

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 8u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].id, ids[i]);
  // Only alice's accounts, in the server's order.
  EXPECT_EQ(calls[0].records, (std::vector<Bytes>{BytesOf(Account(11)), BytesOf(Account(15))}));
  EXPECT_EQ(calls[1].record, balances);
  EXPECT_EQ(calls[2].records, positions);
  EXPECT_EQ(calls[3].record, BytesOf(placed));
  EXPECT_EQ(calls[3].messages, (std::vector<std::u16string>{u"accepted", u"routed"}));
  EXPECT_EQ(calls[4].records, std::vector<Bytes>{BytesOf(placed)});
  EXPECT_EQ(calls[5].record, BytesOf(wanted));
  EXPECT_EQ(calls[5].text, std::string(50, 'M'));
  EXPECT_EQ(calls[6].record, BytesOf(wanted));
  EXPECT_EQ(calls[7].count, 0u);  // cancelled
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].account, BytesOf(a));

  // The order's execution came after its answer, enciphered.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Executions().size() == 1; }));
  EXPECT_EQ(Executions()[0], TradingService::ExecutionBody(BytesOf(placed), 1));
  EXPECT_TRUE(Timeouts().empty());
  EXPECT_EQ(S()->GetRequests()->Size(), 0u);
}

TEST_F(TradingSocketTest, NoTradingRequestIsWrittenUnderTheBuiltInKey) {
  const _QVTRADING_ACCOUNT a = Account(31);
  trading_.AddAccount(u"alice", BytesOf(a), Pattern(sizeof(_QVTRADING_BALANCES), 1));
  // Before any login: refused, nothing written, the request kept unarmed.
  const uint64_t balances = QVCreateTradingBalancesRequest(session_, a, &OnBalances);
  EXPECT_FALSE(QVSendRequest(session_, balances, 30000, &OnTimeout));
  EXPECT_TRUE(Stored(balances));
  EXPECT_FALSE(StoredRequest(balances).HasSendTime());
  // The account list travels in clear and needs no key; its frame arriving
  // shows that nothing was written before it.
  const uint64_t list = QVCreateTradingAccountListRequest(session_, nullptr);
  EXPECT_TRUE(QVSendRequest(session_, list, 30000, nullptr));
  ASSERT_TRUE(trading_.WaitForRequests(1, 5s));

  // Logged in: the same request goes out under the session's key.
  SendLogin(BuildLogin(), 0);
  ASSERT_TRUE(QVSendRequest(session_, balances, 30000, &OnTimeout));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls().size() == 1; }));
  EXPECT_EQ(Calls()[0].answer, 103);

  // From the building of a new login until its answer the built-in key is
  // back in force: refused again.
  const uint64_t relogin = BuildLogin();
  const uint64_t order = QVCreateTradingOrderRequest(session_, a, Order(1), &OnOrder);
  EXPECT_FALSE(QVSendRequest(session_, order, 30000, &OnTimeout));
  const uint64_t list2 = QVCreateTradingAccountListRequest(session_, nullptr);
  EXPECT_TRUE(QVSendRequest(session_, list2, 30000, nullptr));
  ASSERT_TRUE(trading_.WaitForRequests(3, 5s));
  const auto seen = trading_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, 100);
  EXPECT_EQ(seen[1].type, 102);
  EXPECT_EQ(seen[2].type, 100);
  EXPECT_TRUE(FramesOfType(108).empty());
  SendLogin(relogin, 1);
  ASSERT_TRUE(QVSendRequest(session_, order, 30000, &OnTimeout));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls().size() == 2; }));
  EXPECT_EQ(Calls()[1].id, order);
  ASSERT_EQ(FramesOfType(108).size(), 1u);
  EXPECT_FALSE(FramesOfType(108)[0].decipherFailed);
}

TEST_F(TradingSocketTest, HeldRequestWaitsForTheSessionsOwnKey) {
  const _QVTRADING_ACCOUNT a = Account(41);
  SendLogin(BuildLogin(), 0);
  trading_.SetAnswering(false);
  // Three of a type go out at once, the fourth is held by the limit.
  std::vector<uint64_t> balances, lists;
  for (int i = 0; i < 4; ++i) {
    balances.push_back(QVCreateTradingBalancesRequest(session_, a, &OnBalances));
    ASSERT_TRUE(QVSendRequest(session_, balances.back(), 30000, &OnTimeout));
  }
  for (int i = 0; i < 4; ++i) {
    lists.push_back(QVCreateTradingAccountListRequest(session_, &OnAccounts));
    ASSERT_TRUE(QVSendRequest(session_, lists.back(), 30000, &OnTimeout));
  }
  ASSERT_TRUE(trading_.WaitForRequests(6, 5s));
  ASSERT_TRUE(StoredRequest(balances[3]).IsQueued());
  ASSERT_TRUE(StoredRequest(lists[3]).IsQueued());

  // A new login puts the built-in key back; then a slot of each type frees.
  const uint64_t relogin = BuildLogin();
  ASSERT_FALSE(SessionAccess::OwnKeyInForce(*S()));
  ASSERT_TRUE(QVCloseRequest(session_, balances[0]));
  ASSERT_TRUE(QVCloseRequest(session_, lists[0]));
  // The held account list (a later id) goes out in the send thread's pass;
  // the held balances request, earlier in the same pass, stays held.
  ASSERT_TRUE(trading_.WaitForRequests(7, 5s));
  EXPECT_EQ(trading_.Requests().back().requestId, lists[3]);
  EXPECT_EQ(FramesOfType(102).size(), 3u);
  EXPECT_TRUE(StoredRequest(balances[3]).IsQueued());

  // Once the login succeeds it is written, under the new key.
  SendLogin(relogin, 1);
  ASSERT_TRUE(trading_.WaitForRequests(8, 5s));
  const TradingRequest last = trading_.Requests().back();
  EXPECT_EQ(last.requestId, balances[3]);
  EXPECT_FALSE(last.decipherFailed);
  EXPECT_EQ(last.body, Cat({qvtest::U64Body(balances[3]), BytesOf(a)}));
}

TEST_F(TradingSocketTest, ALoginBuiltJustBeforeTheWriteLeavesTheRequestHeldOrRefused) {
  // A login is built between the moment a request is let through and its
  // write, on the thread that writes it. The request is not written under
  // the built-in key, and it is not left counted and unwritten either:
  // the send thread holds it again, QVSendRequest refuses it as it would
  // have a moment earlier. Either way it goes out once that login succeeds.
  struct Case {
    const char* name;
    bool held;  // held back by the limit, written by the send thread
  };
  const Case cases[] = {{"sent directly", false}, {"held, then written by the send thread", true}};
  const _QVTRADING_ACCOUNT a = Account(71);
  size_t logins = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendLogin(BuildLogin(), logins++);
    trading_.SetAnswering(false);
    std::vector<uint64_t> outstanding;
    if (c.held) {
      for (int i = 0; i < 3; ++i) {
        outstanding.push_back(QVCreateTradingBalancesRequest(session_, a, &OnBalances));
        ASSERT_TRUE(QVSendRequest(session_, outstanding.back(), 30000, &OnTimeout));
      }
    }
    const uint64_t target = QVCreateTradingBalancesRequest(session_, a, &OnBalances);
    struct Shared {
      uint64_t target = 0;
      uint64_t session = 0;
      std::atomic<uint64_t> relogin{0};
    };
    auto shared = std::make_shared<Shared>();
    shared->target = target;
    shared->session = session_;
    SetBeforeWrite([shared](uint64_t id) {
      if (id != shared->target || shared->relogin.load() != 0) return;
      shared->relogin.store(QVCreateLoginRequest(shared->session, Q(u"alice"), Q(u"pw"), nullptr));
    });
    if (c.held) {
      ASSERT_TRUE(QVSendRequest(session_, target, 30000, &OnTimeout));
      ASSERT_TRUE(trading_.WaitForRequests(trading_.Requests().size(), 5s));
      ASSERT_TRUE(StoredRequest(target).IsQueued());
      // A slot frees; the send thread's next pass meets the new login.
      ASSERT_TRUE(QVCloseRequest(session_, outstanding[0]));
      ASSERT_TRUE(qvtest::WaitUntil([&] {
        Request r;
        return shared->relogin.load() != 0 && S()->GetRequests()->Get(target, r) && r.IsQueued();
      }));
      EXPECT_EQ(S()->GetRequests()->InFlightCount(102), 2);
    } else {
      EXPECT_FALSE(QVSendRequest(session_, target, 30000, &OnTimeout));
      ASSERT_NE(shared->relogin.load(), 0u);
      const Request r = StoredRequest(target);
      EXPECT_FALSE(r.IsQueued());
      EXPECT_FALSE(r.HasSendTime());
      EXPECT_EQ(S()->GetRequests()->InFlightCount(102), 0);
    }
    SetBeforeWrite(nullptr);
    auto readOf = [&](uint64_t id) {
      for (const TradingRequest& r : trading_.Requests()) {
        if (r.requestId == id) return true;
      }
      return false;
    };
    EXPECT_FALSE(readOf(target));

    SendLogin(shared->relogin.load(), logins++);
    if (!c.held) {
      ASSERT_TRUE(QVSendRequest(session_, target, 30000, &OnTimeout));
    }
    ASSERT_TRUE(qvtest::WaitUntil([&] { return readOf(target); }));
    for (const TradingRequest& r : trading_.Requests()) {
      if (r.requestId != target) continue;
      EXPECT_FALSE(r.decipherFailed);
      EXPECT_EQ(r.body, Cat({qvtest::U64Body(target), BytesOf(a)}));
    }
    for (const uint64_t id : outstanding) QVCloseRequest(session_, id);
    QVCloseRequest(session_, target);
  }
}

TEST_F(TradingSocketTest, AfterAReconnectTradingWaitsForALoginOnTheNewConnection) {
  const _QVTRADING_ACCOUNT a = Account(81);
  trading_.AddAccount(u"alice", BytesOf(a), Pattern(sizeof(_QVTRADING_BALANCES), 3));
  SendLogin(BuildLogin(), 0);
  const uint64_t first = QVCreateTradingBalancesRequest(session_, a, &OnBalances);
  ASSERT_TRUE(QVSendRequest(session_, first, 30000, &OnTimeout));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls().size() == 1; }));

  // The service starts the new connection from the built-in key: what the
  // old one agreed is of no use on it.
  server_.Close(conn_);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 3));
  const int next = qvtest::Connection(server_, 2);
  EXPECT_FALSE(SessionAccess::OwnKeyInForce(*S()));
  const uint64_t early = QVCreateTradingBalancesRequest(session_, a, &OnBalances);
  EXPECT_FALSE(QVSendRequest(session_, early, 30000, &OnTimeout));
  EXPECT_TRUE(Stored(early));
  EXPECT_FALSE(StoredRequest(early).HasSendTime());
  // The account list travels in clear; its arrival shows that nothing was
  // written before it.
  const uint64_t list = QVCreateTradingAccountListRequest(session_, nullptr);
  ASSERT_TRUE(QVSendRequest(session_, list, 30000, nullptr));
  ASSERT_TRUE(trading_.WaitForRequests(2, 5s));
  EXPECT_EQ(trading_.Requests().back().type, 100);
  EXPECT_EQ(trading_.Requests().back().connection, next);

  SendLogin(BuildLogin(), 1);
  ASSERT_TRUE(QVSendRequest(session_, early, 30000, &OnTimeout));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls().size() == 2; }));
  EXPECT_EQ(Calls()[1].id, early);
  const TradingRequest seen = trading_.Requests().back();
  EXPECT_EQ(seen.requestId, early);
  EXPECT_EQ(seen.connection, next);
  EXPECT_FALSE(seen.decipherFailed);
  for (const TradingRequest& r : trading_.Requests()) EXPECT_FALSE(r.decipherFailed) << r.type;
}

TEST_F(TradingSocketTest, AHeldOrderNeverWrittenIsNotReportedLostAtAReconnect) {
  const _QVTRADING_ACCOUNT a = Account(91);
  SendLogin(BuildLogin(), 0);
  trading_.SetAnswering(false);
  // Three orders written and unanswered, a fourth held back by the limit.
  std::vector<uint64_t> orders;
  for (int i = 0; i < 4; ++i) {
    orders.push_back(
        QVCreateTradingOrderRequest(session_, a, Order(static_cast<uint8_t>(i)), &OnOrder));
    ASSERT_TRUE(QVSendRequest(session_, orders.back(), 600000, &OnTimeout));
  }
  ASSERT_TRUE(trading_.WaitForRequests(3, 5s));
  ASSERT_TRUE(StoredRequest(orders[3]).IsQueued());

  // The connection is lost. Whether the service got the three written ones
  // is unknown, and they are reported; the held one it cannot have.
  server_.Close(conn_);
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 3));
  ASSERT_TRUE(
      qvtest::WaitUntil([&] { return Timeouts().size() >= 3 && S()->GetRequests()->Size() <= 1; }));
  std::vector<uint64_t> reported = Timeouts();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, std::vector<uint64_t>(orders.begin(), orders.begin() + 3));
  ASSERT_TRUE(Stored(orders[3]));
  EXPECT_TRUE(StoredRequest(orders[3]).IsQueued());
  EXPECT_FALSE(StoredRequest(orders[3]).IsDropped());

  // It waits, held, for a login on the new connection, and goes out then.
  const int next = qvtest::Connection(server_, 2);
  trading_.SetAnswering(true);
  SendLogin(BuildLogin(), 1);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls().size() == 1; }));
  EXPECT_EQ(Calls()[0].id, orders[3]);
  EXPECT_EQ(Calls()[0].record, BytesOf(Order(3)));
  const TradingRequest seen = trading_.Requests().back();
  EXPECT_EQ(seen.requestId, orders[3]);
  EXPECT_EQ(seen.connection, next);
  EXPECT_FALSE(seen.decipherFailed);
  EXPECT_EQ(Timeouts().size(), 3u);
}

TEST_F(TradingSocketTest, ManySendersWhileLoginsComeAndGoLoseNothingAndMisKeyNothing) {
  const _QVTRADING_ACCOUNT a = Account(101);
  trading_.AddAccount(u"alice", BytesOf(a), Pattern(sizeof(_QVTRADING_BALANCES), 4));
  SendLogin(BuildLogin(), 0);
  constexpr int kSenders = 8;
  constexpr int kLogins = 200;
  std::atomic<bool> sending{true};
  std::atomic<bool> reaping{true};
  std::mutex listMutex;
  std::vector<uint64_t> accepted, refused;
  std::atomic<size_t> loginsSent{1};

  // Logins every 1 to 3 ms. No request ever times out: whether each one is
  // written shows at the service, not through a time-out.
  std::thread loginThread([&] {
    std::mt19937 random(11);
    for (int i = 0; i < kLogins; ++i) {
      EXPECT_TRUE(QVSendRequest(session_, BuildLogin(), 0, nullptr));
      loginsSent.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 3));
    }
    sending.store(false);
  });
  // The answers to requests that meet a key change cannot be read: the
  // application gives up on each request once the service has it, so that
  // its slot frees.
  std::thread reaper([&] {
    size_t done = 0;
    while (reaping.load()) {
      const std::vector<TradingRequest> seen = trading_.Requests();
      for (; done < seen.size(); ++done) QVCloseRequest(session_, seen[done].requestId);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; sending.load(); ++i) {
        uint64_t id = 0;
        switch ((t + i) % 3) {
          case 0:
            id = QVCreateTradingBalancesRequest(session_, a, &OnBalances);
            break;
          case 1:
            id = QVCreateTradingOrderListRequest(session_, a, &OnOrders);
            break;
          default:
            id = QVCreateTradingPositionListRequest(session_, a, &OnPositions);
            break;
        }
        const bool sent = QVSendRequest(session_, id, 0, &OnTimeout);
        if (!sent) QVCloseRequest(session_, id);
        {
          std::lock_guard<std::mutex> lock(listMutex);
          (sent ? accepted : refused).push_back(id);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  loginThread.join();
  for (auto& t : senders) t.join();

  // A last login leaves the session's own key in force for good; whatever
  // is still held goes out under it.
  SendLogin(BuildLogin(), loginsSent.load());
  auto allRead = [&] {
    std::set<uint64_t> read;
    for (const TradingRequest& r : trading_.Requests()) read.insert(r.requestId);
    return std::all_of(accepted.begin(), accepted.end(),
                       [&](uint64_t id) { return read.count(id) == 1; });
  };
  EXPECT_TRUE(qvtest::WaitUntil(allRead, 15s));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return S()->GetRequests()->Size() == 0; }));
  reaping.store(false);
  reaper.join();
  EXPECT_FALSE(accepted.empty());

  // Every frame the service got it could read, each accepted request once,
  // none that QVSendRequest refused; every login was read too.
  std::multiset<uint64_t> seen;
  for (const TradingRequest& r : trading_.Requests()) {
    EXPECT_FALSE(r.decipherFailed) << r.type;
    seen.insert(r.requestId);
  }
  for (const uint64_t id : accepted) EXPECT_EQ(seen.count(id), 1u) << id;
  for (const uint64_t id : refused) EXPECT_EQ(seen.count(id), 0u) << id;
  for (const qvsim::LoginRequest& l : login_.Requests()) EXPECT_TRUE(l.deciphered);
  EXPECT_TRUE(Timeouts().empty());
}

TEST_F(TradingSocketTest, OrderLostWithItsConnectionIsReportedThroughItsTimeout) {
  const _QVTRADING_ACCOUNT a = Account(51);
  SendLogin(BuildLogin(), 0);
  trading_.SetAnswering(false);
  trading_.SetDropOnOrder(true);
  // A balances request in flight and an order built but never sent: both
  // are dropped with the table, without a callback.
  const uint64_t balances = QVCreateTradingBalancesRequest(session_, a, &OnBalances);
  ASSERT_TRUE(QVSendRequest(session_, balances, 600000, &OnTimeout));
  ASSERT_TRUE(trading_.WaitForRequests(1, 5s));
  const uint64_t unsent = QVCreateTradingOrderRequest(session_, a, Order(2), &OnOrder);
  // The time-outs are far off and the session's clock does not move: only
  // the reconnection can end the order.
  const uint64_t order = QVCreateTradingOrderRequest(session_, a, Order(1), &OnOrder);
  ASSERT_TRUE(QVSendRequest(session_, order, 600000, &OnTimeout));
  ASSERT_TRUE(trading_.WaitForRequests(2, 5s));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 3));  // lost and connected again
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !Timeouts().empty(); }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return S()->GetRequests()->Size() == 0; }));
  EXPECT_EQ(Timeouts(), std::vector<uint64_t>{order});
  EXPECT_FALSE(Stored(unsent));
  EXPECT_FALSE(Stored(balances));
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Recorder::Get().StatusValues(session_),
            (std::vector<uint32_t>{QVSessionStatusConnected, QVSessionStatusDisconnected,
                                   QVSessionStatusConnected}));
}

}  // namespace
