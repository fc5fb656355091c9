// Answers over the socket that name the wrong request: an answer of one
// family under the id of another family's pending request calls nothing
// and leaves that request to its own answer; an answer too short for its
// head calls nothing and leaves its request to the time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Session.h"
#include "qvsim/HistoryService.h"
#include "qvsim/ListService.h"
#include "qvsim/LoginService.h"
#include "qvsim/MoversService.h"
#include "qvsim/QuoteService.h"
#include "qvsim/TradingService.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvtest::ManualClock;
using namespace std::chrono_literals;

// Every callback of these tests, by request id: the answer's family and
// the count it delivered (records, blocks or items).
struct Call {
  std::string family;
  uint64_t count;
};
std::mutex g_mutex;
std::multimap<uint64_t, Call> g_calls;
std::vector<uint64_t> g_timeouts;

void Record(uint64_t id, const std::string& family, uint64_t count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.emplace(id, Call{family, count});
}
size_t CallCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls.size();
}
std::vector<Call> CallsOf(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Call> out;
  for (auto [it, end] = g_calls.equal_range(id); it != end; ++it) out.push_back(it->second);
  return out;
}
std::vector<uint64_t> Timeouts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_timeouts;
}

void OnLogin(uint64_t, uint64_t id, _QVLOGIN_RESPONSE* r) { Record(id, "login", r->loginResult); }
void OnBars(uint64_t id, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* r,
            _QVBARHISTORY_RECORD* records) {
  Record(id, "bars", records != nullptr ? r->recordCount : 0);
}
void OnTicks(uint64_t id, QVTickHistoryResponseType, _QVTICKHISTORY_RESPONSE* r,
             _QVTICKHISTORY_RECORD* records) {
  Record(id, "ticks", records != nullptr ? r->recordCount : 0);
}
void OnSnapshot(uint64_t id, QVSnapshotDbResponseType, _QVSNAPSHOTDB_RESPONSE* blocks,
                uint32_t symbolCount) {
  Record(id, "snapshot", blocks != nullptr ? symbolCount : 0);
}
void OnQuoteStream(uint64_t id, QVStreamResponseType, _QVQUOTESTREAM_RESPONSE*, uint32_t count) {
  Record(id, "quotes", count);
}
void OnAlertSubscription(uint64_t id, _QVALERT_SUBSCRIPTION_RESPONSE* r) {
  Record(id, "alert subscription", r->responseType);
}
void OnAlertHistory(uint64_t id, _QVALERT_HISTORY_RESPONSE* r) {
  Record(id, "alert history", r->recordCount);
}
void OnAccounts(uint64_t id, const _QVTRADING_ACCOUNT*, uint16_t count) {
  Record(id, "accounts", count);
}
void OnMoversDb(uint64_t id, QVMarketMoversDbResponseType code, _QVMARKET_MOVERSDB_RESPONSE*) {
  Record(id, "movers db", code);
}
void OnMoversStream(uint64_t id, QVStreamResponseType code, _QVMARKET_MOVERS_STREAM_RESPONSE*) {
  Record(id, "movers stream", code);
}
void OnSymbolList(uint64_t id, _QVSYMBOL*, uint32_t count) { Record(id, "symbol list", count); }
void OnGenericList(uint64_t id, _QVGENERIC_LIST_ROW*, uint32_t rows) {
  Record(id, "generic list", rows);
}
void OnTimeout(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timeouts.push_back(id);
}

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

using qvtest::Sym;

qvsim::WireSymbol WireOf(const _QVSYMBOL& s) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(s, l);
  qvsim::WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

qvsim::HistoryHead Head(uint64_t id, uint32_t count) {
  qvsim::HistoryHead h;
  h.requestId = id;
  h.symbol = WireOf(Sym("MSFT"));
  h.recordCount = count;
  return h;
}

// One answer family: how its request is made (with its response callback
// or without one), its answer's message type, a well-formed answer, what
// that answer's callback reports, and an answer too short for its head that
// still names the request. readsHeadItself: the handler's own work (the
// key switch, the subscription counts) reads the head whether or not there
// is a callback.
struct Family {
  std::string name;
  uint16_t answerType;
  std::function<uint64_t(uint64_t session, bool withCallback)> create;
  std::function<Bytes(uint64_t id)> answer;
  uint64_t answerCount;
  std::function<Bytes(uint64_t id)> shortAnswer;
  bool readsHeadItself = false;
};

std::vector<Family> Families() {
  static const QVColumnType kColumn = static_cast<QVColumnType>(4);
  return {
      {"login", 2,
       [](uint64_t s, bool cb) {
         return QVCreateLoginRequest(s, Q(u"user"), Q(u"pass"), cb ? &OnLogin : nullptr);
       },
       [](uint64_t id) {
         // A refusal: no key switch and no re-subscription to get in the way.
         qvsim::LoginAnswer a;
         a.result = 3;
         return qvsim::LoginAnswerBody(id, a);
       },
       3,
       [](uint64_t id) {
         Bytes b = qvtest::U64Body(id);
         b.resize(12, 0);  // the id and the head's first bytes, no result byte
         return b;
       },
       true},
      {"bars", 4,
       [](uint64_t s, bool cb) {
         return QVCreateBarHistoryDbRequest(s, Sym("MSFT"), QVBarHistoryIntraday, 1, 3, false,
                                            cb ? &OnBars : nullptr);
       },
       [](uint64_t id) { return qvsim::BarHistoryBody(Head(id, 3), qvsim::GenerateBars(3)); }, 3,
       [](uint64_t id) {
         Bytes b = qvsim::BarHistoryBody(Head(id, 0), {});
         b.resize(112);
         return b;
       }},
      {"ticks", 6,
       [](uint64_t s, bool cb) {
         return QVCreateTickHistoryDbRequest(s, Sym("MSFT"), true, true, 4,
                                             cb ? &OnTicks : nullptr);
       },
       [](uint64_t id) { return qvsim::TickHistoryBody(Head(id, 4), qvsim::GenerateTicks(4)); }, 4,
       [](uint64_t id) {
         Bytes b = qvsim::TickHistoryBody(Head(id, 0), {});
         b.resize(112);
         return b;
       }},
      {"snapshot", 13,
       [](uint64_t s, bool cb) {
         _QVSYMBOL sym = Sym("MSFT");
         return QVCreateSnapshotDbRequest(s, &sym, 1, &kColumn, 1, cb ? &OnSnapshot : nullptr);
       },
       [](uint64_t id) {
         qvsim::SnapshotBlock block;
         block.symbol = WireOf(Sym("MSFT"));
         block.items.push_back(qvsim::GenerateSnapshotItem(4, 0));
         return qvsim::SnapshotBody(id, 1, {block});
       },
       1,
       [](uint64_t id) {
         Bytes b = qvsim::SnapshotBody(id, 1, {});
         b.resize(10);
         return b;
       }},
      {"quotes", 15,
       [](uint64_t s, bool cb) {
         _QVSYMBOL sym = Sym("MSFT");
         return QVCreateQuoteStreamRequest(s, &sym, 1, QVStreamRequestSubscribe,
                                           cb ? &OnQuoteStream : nullptr);
       },
       [](uint64_t id) {
         return qvsim::QuoteService::AnswerBody(id, 1, 1, {{WireOf(Sym("MSFT")), 1}});
       },
       1,
       [](uint64_t id) {
         Bytes b = qvtest::U64Body(id);
         b.insert(b.end(), {1, 1, 1});  // 11 bytes: the head has 12
         return b;
       },
       true},
      {"alert subscription", 303,
       [](uint64_t s, bool cb) {
         _QVSYMBOL sym = Sym("MSFT");
         _QVALERT_LIST_ITEM item{};
         item.alertType = 5;
         return QVCreateAlertSubscriptionRequest(s, &sym, 1, &item, 1, nullptr, 0,
                                                 QVAlertSubscriptionSubscribe, 7,
                                                 cb ? &OnAlertSubscription : nullptr);
       },
       [](uint64_t id) {
         Bytes b = qvtest::U64Body(id);
         b.push_back(2);  // the response code
         return b;
       },
       2, [](uint64_t id) { return qvtest::U64Body(id); }},
      {"alert history", 301,
       [](uint64_t s, bool cb) {
         _QVSYMBOL sym = Sym("MSFT");
         const _QVTIME begin = Helpers::EpochMicrosToQVTime(1000000);
         const _QVTIME end = Helpers::EpochMicrosToQVTime(2000000);
         return QVCreateAlertHistoryRequest(s, &sym, 1, nullptr, 0, nullptr, 0, begin, end, 0, 0,
                                            cb ? &OnAlertHistory : nullptr);
       },
       [](uint64_t id) {
         Bytes b = qvtest::U64Body(id);
         b.insert(b.end(), {1, 0, 0});  // code 1, no record
         return b;
       },
       0,
       [](uint64_t id) {
         Bytes b = qvtest::U64Body(id);
         b.insert(b.end(), {1, 0});  // 10 bytes: the head has 11
         return b;
       }},
      {"accounts", 101,
       [](uint64_t s, bool cb) {
         return QVCreateTradingAccountListRequest(s, cb ? &OnAccounts : nullptr);
       },
       [](uint64_t id) {
         const Bytes account(sizeof(_QVTRADING_ACCOUNT), 'a');
         return qvsim::TradingService::AccountListBody(id, {account, account});
       },
       2,
       [](uint64_t id) {
         Bytes b = qvsim::TradingService::AccountListBody(id, {});
         b.resize(b.size() - 1);  // the head cut by a byte
         return b;
       }},
      {"movers db", 8,
       [](uint64_t s, bool cb) {
         return QVCreateMarketMoversDbRequest(s, "K", cb ? &OnMoversDb : nullptr);
       },
       [](uint64_t id) {
         // A refusal: its entries are not read, so its head is the whole answer.
         Bytes b = qvsim::MoversDbBody(id, 2, "K", qvsim::GenerateMoversTable("K", 1));
         b.resize(93);
         return b;
       },
       2,
       [](uint64_t id) {
         Bytes b = qvsim::MoversDbBody(id, 2, "K", qvsim::GenerateMoversTable("K", 1));
         b.resize(92);
         return b;
       }},
      {"movers stream", 10,
       [](uint64_t s, bool cb) {
         return QVCreateMarketMoversStreamRequest(s, "K", QVStreamRequestSubscribe,
                                                  cb ? &OnMoversStream : nullptr);
       },
       // A refusal, which counts nothing.
       [](uint64_t id) { return qvsim::MoversStreamAnswerBody(id, 3); }, 3,
       [](uint64_t id) {
         Bytes b = qvsim::MoversStreamAnswerBody(id, 1);
         b.resize(9);
         return b;
       },
       true},
      {"symbol list", 55,
       [](uint64_t s, bool cb) {
         return QVCreateSymbolListRequest(s, QVSymbolListTypeSector, Q(u"K"),
                                          cb ? &OnSymbolList : nullptr);
       },
       [](uint64_t id) {
         return qvsim::SymbolListBody(id, {"A_SQU", "B_SQU"});
       },
       2,
       [](uint64_t id) {
         Bytes b = qvsim::SymbolListBody(id, {});
         b.resize(11);
         return b;
       }},
      {"generic list", 57,
       [](uint64_t s, bool cb) {
         return QVCreateGenericListRequest(s, QVGenericListTypeFutureGroups, Q(u"K"),
                                           cb ? &OnGenericList : nullptr);
       },
       [](uint64_t id) { return qvsim::GenericListBody(id, qvsim::GenerateGenericRows(1)); }, 1,
       [](uint64_t id) {
         Bytes b = qvsim::GenericListBody(id, {});
         b.resize(11);
         return b;
       }},
  };
}

// A request made without a response callback, over every answer family:
// those of the table above, then the others. A handler whose records only
// feed the callback has nothing to read past the id and closes such a
// request, however short its answer; one whose own work reads the head (the
// key switch, the subscription counts, the session's time zone) drops a
// short answer and leaves the request to its time-out, as with a callback.
struct NoCallbackCase {
  std::string name;
  uint16_t answerType;
  std::function<uint64_t(uint64_t session)> create;
  std::function<Bytes(uint64_t id)> shortAnswer;
  bool closes;
};

// The id, then zeros up to the given length.
Bytes Cut(uint64_t id, size_t length) {
  Bytes b = qvtest::U64Body(id);
  b.resize(length, 0);
  return b;
}

std::vector<NoCallbackCase> NoCallbackCases() {
  std::vector<NoCallbackCase> cases;
  for (const Family& f : Families()) {
    cases.push_back({f.name, f.answerType,
                     [create = f.create](uint64_t s) { return create(s, false); }, f.shortAnswer,
                     !f.readsHeadItself});
  }
  static const _QVTRADING_ACCOUNT kAccount{};
  static const _QVTRADING_ORDER kOrder{};
  static const _QVSYMBOL kSymbol = Sym("MSFT");
  static const _QVTIME kTime = Helpers::EpochMicrosToQVTime(1000000);
  // Each short answer is one byte below its fixed head.
  const std::vector<NoCallbackCase> others = {
      {"book stream", 32,
       [](uint64_t s) {
         return QVCreateBookStreamRequest(s, kSymbol, QVStreamRequestSubscribe, nullptr);
       },
       [](uint64_t id) { return Cut(id, 10); }, false},
      {"book snapshot", 34,
       [](uint64_t s) { return QVCreateBookSnapshotRequest(s, kSymbol, nullptr); },
       [](uint64_t id) { return Cut(id, 39); }, true},
      {"book price statistics", 36,
       [](uint64_t s) { return QVCreateBookPriceStatisticsRequest(s, kSymbol, nullptr); },
       [](uint64_t id) { return Cut(id, 29); }, true},
      {"exchange sessions", 51,
       [](uint64_t s) {
         return QVCreateExchangeSessionsListRequest(s, kSymbol, kTime, kTime, nullptr);
       },
       [](uint64_t id) { return Cut(id, 46); }, true},
      {"time-zone change", 59,
       [](uint64_t s) { return QVCreateTimezoneChangeRequest(s, "Europe/Paris", nullptr); },
       [](uint64_t id) { return Cut(id, 84); }, false},
      {"balances", 103,
       [](uint64_t s) { return QVCreateTradingBalancesRequest(s, kAccount, nullptr); },
       [](uint64_t id) {
         return Cut(id, 8 + sizeof(_QVTRADING_ACCOUNT) + sizeof(_QVTRADING_BALANCES));
       },
       true},
      {"order list", 105,
       [](uint64_t s) { return QVCreateTradingOrderListRequest(s, kAccount, nullptr); },
       [](uint64_t id) { return Cut(id, 152); }, true},
      {"position list", 107,
       [](uint64_t s) { return QVCreateTradingPositionListRequest(s, kAccount, nullptr); },
       [](uint64_t id) { return Cut(id, 152); }, true},
      {"order", 109,
       [](uint64_t s) { return QVCreateTradingOrderRequest(s, kAccount, kOrder, nullptr); },
       [](uint64_t id) { return Cut(id, 335); }, true},
      {"order modify", 111,
       [](uint64_t s) {
         return QVCreateTradingOrderModifyRequest(s, kAccount, kOrder, kOrder, nullptr);
       },
       [](uint64_t id) { return Cut(id, 385); }, true},
      {"order cancel", 113,
       [](uint64_t s) { return QVCreateTradingOrderCancelRequest(s, kAccount, kOrder, nullptr); },
       [](uint64_t id) { return Cut(id, 335); }, true},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  return cases;
}

// The families outside the first table, each made with a response callback
// that records its call, and an answer one byte below its fixed head.
struct ShortWithCallbackCase {
  std::string name;
  uint16_t answerType;
  std::function<uint64_t(uint64_t session)> create;
  std::function<Bytes(uint64_t id)> shortAnswer;
};

std::vector<ShortWithCallbackCase> ShortWithCallbackCases() {
  static const _QVTRADING_ACCOUNT kAccount{};
  static const _QVTRADING_ORDER kOrder{};
  static const _QVSYMBOL kSymbol = Sym("MSFT");
  static const _QVTIME kTime = Helpers::EpochMicrosToQVTime(1000000);
  return {
      {"book stream", 32,
       [](uint64_t s) {
         return QVCreateBookStreamRequest(
             s, kSymbol, QVStreamRequestSubscribe,
             +[](uint64_t id, QVStreamResponseType, QVFeedSourceType) {
               Record(id, "book stream", 0);
             });
       },
       [](uint64_t id) { return Cut(id, 10); }},
      {"book snapshot", 34,
       [](uint64_t s) {
         return QVCreateBookSnapshotRequest(
             s, kSymbol,
             +[](uint64_t id, QVBookSnapshotResponseType, QVFeedSourceType, uint64_t,
                 _QVBOOKSNAPSHOT_ITEM*, uint32_t) { Record(id, "book snapshot", 0); });
       },
       [](uint64_t id) { return Cut(id, 39); }},
      {"book price statistics", 36,
       [](uint64_t s) {
         return QVCreateBookPriceStatisticsRequest(
             s, kSymbol,
             +[](uint64_t id, QVBookPriceStatisticsResponseType, QVFeedSourceType,
                 _QVBOOK_PRICE_STATISTIC_ITEM*,
                 uint32_t) { Record(id, "book price statistics", 0); });
       },
       [](uint64_t id) { return Cut(id, 29); }},
      {"exchange sessions", 51,
       [](uint64_t s) {
         return QVCreateExchangeSessionsListRequest(
             s, kSymbol, kTime, kTime,
             +[](uint64_t id, _QVEXCHANGE_SESSIONS_LIST_RESP*, _QVEXCHANGE_SESSION*) {
               Record(id, "exchange sessions", 0);
             });
       },
       [](uint64_t id) { return Cut(id, 46); }},
      {"time-zone change", 59,
       [](uint64_t s) {
         return QVCreateTimezoneChangeRequest(
             s, "Europe/Paris",
             +[](uint64_t, uint64_t id, _QVTIMEZONE*) { Record(id, "time-zone change", 0); });
       },
       [](uint64_t id) { return Cut(id, 84); }},
      {"balances", 103,
       [](uint64_t s) {
         return QVCreateTradingBalancesRequest(
             s, kAccount, +[](uint64_t id, const _QVTRADING_ACCOUNT&, const _QVTRADING_BALANCES&) {
               Record(id, "balances", 0);
             });
       },
       [](uint64_t id) {
         return Cut(id, 8 + sizeof(_QVTRADING_ACCOUNT) + sizeof(_QVTRADING_BALANCES));
       }},
      {"order list", 105,
       [](uint64_t s) {
         return QVCreateTradingOrderListRequest(
             s, kAccount,
             +[](uint64_t id, const _QVTRADING_ACCOUNT&, const _QVTRADING_ORDER*, uint32_t) {
               Record(id, "order list", 0);
             });
       },
       [](uint64_t id) { return Cut(id, 152); }},
      {"position list", 107,
       [](uint64_t s) {
         return QVCreateTradingPositionListRequest(
             s, kAccount,
             +[](uint64_t id, const _QVTRADING_ACCOUNT&, const _QVTRADING_POSITION*, uint32_t) {
               Record(id, "position list", 0);
             });
       },
       [](uint64_t id) { return Cut(id, 152); }},
      {"order", 109,
       [](uint64_t s) {
         return QVCreateTradingOrderRequest(
             s, kAccount, kOrder,
             +[](uint64_t id, const _QVTRADING_ACCOUNT&, const _QVTRADING_ORDER&, const QVWCHAR**,
                 uint32_t) { Record(id, "order", 0); });
       },
       [](uint64_t id) { return Cut(id, 335); }},
      {"order modify", 111,
       [](uint64_t s) {
         return QVCreateTradingOrderModifyRequest(
             s, kAccount, kOrder, kOrder,
             +[](uint64_t id, const _QVTRADING_ACCOUNT&, const _QVTRADING_ORDER&, const char*,
                 const QVWCHAR**, uint32_t) { Record(id, "order modify", 0); });
       },
       [](uint64_t id) { return Cut(id, 385); }},
      {"order cancel", 113,
       [](uint64_t s) {
         return QVCreateTradingOrderCancelRequest(
             s, kAccount, kOrder,
             +[](uint64_t id, const _QVTRADING_ACCOUNT&, const _QVTRADING_ORDER&, const QVWCHAR**,
                 uint32_t) { Record(id, "order cancel", 0); });
       },
       [](uint64_t id) { return Cut(id, 335); }},
  };
}

class AnswerFamilyTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_calls.clear();
      g_timeouts.clear();
    }
    // The requests' clock stands still unless a test moves it.
    ManualClock::Set(50000);
    session_ = MakeSession(30000, qvtest::FastTiming(true));
    ASSERT_TRUE(Start(session_, server_.Port()));
    ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
    conn_ = qvtest::Connection(server_);
  }
  void TearDown() override {
    QVShutdownSession(session_);
    ApiTest::TearDown();
  }
  bool Pending(uint64_t id) {
    Request r;
    return SessionOf(session_)->GetRequests()->Get(id, r);
  }
  uint64_t Send(const Family& f, uint32_t timeoutMs = 30000) {
    const uint64_t id = f.create(session_, true);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(QVSendRequest(session_, id, timeoutMs, &OnTimeout));
    return id;
  }
  // Sends the answer and waits until its callback ran and the request was
  // closed, which comes just after the callback returns.
  void Answer(const Family& f, uint64_t id) {
    const size_t before = CallsOf(id).size();
    ASSERT_TRUE(server_.SendFrame(conn_, f.answerType, f.answer(id)));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return CallsOf(id).size() > before && !Pending(id); }));
  }

  qvsim::Server server_;
  uint64_t session_ = 0;
  int conn_ = 0;
};

TEST_F(AnswerFamilyTest, AnAnswerUnderAnotherFamilysIdCallsNothingAndLeavesTheRequest) {
  const std::vector<Family> families = Families();
  for (const Family& answering : families) {
    SCOPED_TRACE(answering.name + " answers");
    // One pending request of every other family, and one of the answering
    // family whose own answer comes last: frames are handled in order, so
    // once it is answered every wrong answer before it has been handled.
    std::map<std::string, uint64_t> others;
    for (const Family& f : families) {
      if (f.name != answering.name) others[f.name] = Send(f);
    }
    const uint64_t marker = Send(answering);
    const size_t callsBefore = CallCount();
    for (const auto& [name, id] : others) {
      ASSERT_TRUE(server_.SendFrame(conn_, answering.answerType, answering.answer(id)));
    }
    Answer(answering, marker);
    EXPECT_EQ(CallCount(), callsBefore + 1);
    for (const auto& [name, id] : others) {
      SCOPED_TRACE(name + " asked");
      EXPECT_TRUE(CallsOf(id).empty());
      EXPECT_TRUE(Pending(id));
    }
    // Each request then takes its own answer as if nothing had happened.
    for (const Family& f : families) {
      if (f.name == answering.name) continue;
      const uint64_t id = others[f.name];
      Answer(f, id);
      const std::vector<Call> calls = CallsOf(id);
      ASSERT_EQ(calls.size(), 1u) << f.name;
      EXPECT_EQ(calls[0].family, f.name);
      EXPECT_EQ(calls[0].count, f.answerCount) << f.name;
      // The callback runs before its request is closed.
      EXPECT_TRUE(qvtest::WaitUntil([&] { return !Pending(id); }));
    }
  }
  EXPECT_TRUE(Timeouts().empty());
  // Still the first connection: no wrong answer broke the stream.
  EXPECT_EQ(qvtest::Recorder::Get().StatusValues(session_), (std::vector<uint32_t>{3}));
}

TEST_F(AnswerFamilyTest, AShortAnswerCallsNothingAndLeavesTheRequestToTimeOut) {
  const std::vector<Family> families = Families();
  std::map<std::string, uint64_t> ids;
  for (const Family& f : families) ids[f.name] = Send(f, 5000);
  for (const Family& f : families) {
    ASSERT_TRUE(server_.SendFrame(conn_, f.answerType, f.shortAnswer(ids[f.name])));
  }
  // A last well-formed answer: once it is handled, so are the short ones.
  const uint64_t marker = Send(families[1]);
  Answer(families[1], marker);
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(CallsOf(ids[f.name]).empty());
    EXPECT_TRUE(Pending(ids[f.name]));
  }
  EXPECT_TRUE(Timeouts().empty());

  // The application hears of each through its time-out.
  ManualClock::Advance(6);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Timeouts().size() == families.size(); }));
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    const uint64_t id = ids[f.name];
    const std::vector<uint64_t> timeouts = Timeouts();
    EXPECT_EQ(std::count(timeouts.begin(), timeouts.end(), id), 1);
    EXPECT_TRUE(qvtest::WaitUntil([&] { return !Pending(id); }));
    EXPECT_TRUE(CallsOf(id).empty());
  }
  EXPECT_EQ(qvtest::Recorder::Get().StatusValues(session_), (std::vector<uint32_t>{3}));
}

TEST_F(AnswerFamilyTest, AShortAnswerClosesARequestWithoutCallbackUnlessItsHeadIsNeeded) {
  const std::vector<NoCallbackCase> cases = NoCallbackCases();
  std::vector<uint64_t> ids;
  for (const NoCallbackCase& c : cases) {
    ids.push_back(c.create(session_));
    ASSERT_NE(ids.back(), 0u) << c.name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(server_.SendFrame(conn_, cases[i].answerType, cases[i].shortAnswer(ids[i])));
  }
  // A last well-formed answer: once it is handled, so are the short ones.
  const std::vector<Family> families = Families();
  const Family& marker = families[1];
  const uint64_t markerId = Send(marker);
  Answer(marker, markerId);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Pending(ids[i]), !cases[i].closes);
  }
  EXPECT_EQ(CallCount(), 1u);  // the marker's
  EXPECT_EQ(qvtest::Recorder::Get().StatusValues(session_), (std::vector<uint32_t>{3}));
}

// With the first table's test, every answer family: a short answer to a
// request with a callback calls nothing and leaves the request to its
// time-out.
TEST_F(AnswerFamilyTest, AShortAnswerOfEveryOtherFamilyCallsNothingAndLeavesTheRequest) {
  const std::vector<ShortWithCallbackCase> cases = ShortWithCallbackCases();
  std::vector<uint64_t> ids;
  for (const ShortWithCallbackCase& c : cases) {
    ids.push_back(c.create(session_));
    ASSERT_NE(ids.back(), 0u) << c.name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(server_.SendFrame(conn_, cases[i].answerType, cases[i].shortAnswer(ids[i])));
  }
  // A last well-formed answer: once it is handled, so are the short ones.
  const std::vector<Family> families = Families();
  const Family& marker = families[1];
  const uint64_t markerId = Send(marker);
  Answer(marker, markerId);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(Pending(ids[i]));
    EXPECT_TRUE(CallsOf(ids[i]).empty());
  }
  EXPECT_EQ(CallCount(), 1u);  // the marker's
  EXPECT_EQ(qvtest::Recorder::Get().StatusValues(session_), (std::vector<uint32_t>{3}));
}

}  // namespace
