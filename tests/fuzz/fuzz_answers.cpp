// Feeds arbitrary server messages through the dispatch of a session whose
// request table holds a pending request of every request type and whose
// subscriptions and listeners hold a few symbols, so that answers and
// updates get past "no such request" and "no such symbol" into the
// decoders, the callbacks and the listeners' delivery.
//
// Input: a mode byte (bit 0: the session that delivers through its stream
// queue, else the one that delivers directly), then a run of messages: a
// 16-bit little-endian message type (one the table below does not list
// stands for one it does), an aim byte, a 16-bit little-endian length and
// that many body bytes (fewer at the end of the input). The aim byte's low
// bits pick a pending request whose id replaces the body's first 8 bytes
// (bit 7 set: the id is left as it came), and bit 6 puts a subscribed
// symbol where the message carries one, so that mismatched families and
// known symbols are both met often.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Requests.h"
#include "streams/StreamQueue.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

// Reads every byte it is given, so that an overrun or an uninitialised
// byte would show.
void Touch(const void* p, size_t n) {
  volatile uint8_t sum = 0;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) sum = sum + b[i];
}

void OnLogin(uint64_t, uint64_t, _QVLOGIN_RESPONSE* r) { Touch(r, sizeof *r); }
void OnBars(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* r,
            _QVBARHISTORY_RECORD* records) {
  Touch(r, sizeof *r);
  if (records != nullptr) Touch(records, sizeof *records * r->recordCount);
}
void OnTicks(uint64_t, QVTickHistoryResponseType, _QVTICKHISTORY_RESPONSE* r,
             _QVTICKHISTORY_RECORD* records) {
  Touch(r, sizeof *r);
  QVTickHistoryDBResponseParser parser(r, records);
  if (parser.MoveToFirstRecord()) {
    do {
      volatile uint32_t x = parser.GetQuoteAskSize() + parser.GetTradeLastSize();
      (void)x;
    } while (parser.MoveToNextRecord());
  }
}
void OnSnapshot(uint64_t, QVSnapshotDbResponseType, _QVSNAPSHOTDB_RESPONSE* blocks,
                uint32_t count) {
  QVSnapshotDbResponseParser parser(blocks, count);
  if (!parser.MoveToFirstResponse()) return;
  do {
    Touch(parser.GetSymbol(), sizeof(_QVSYMBOL));
    if (parser.MoveToFirstDataItem()) {
      do {
        volatile uint32_t x = parser.GetDataItemDataType() + parser.GetDataItemColumnType();
        (void)x;
      } while (parser.MoveToNextDataItem());
    }
  } while (parser.MoveToNextResponse());
}
void OnQuoteStream(uint64_t, QVStreamResponseType, _QVQUOTESTREAM_RESPONSE* r, uint32_t count) {
  Touch(r, sizeof *r + sizeof(_QVQUOTESTREAM_RESPONSE_ITEM) * count);
}
void OnAlertSubscription(uint64_t, _QVALERT_SUBSCRIPTION_RESPONSE* r) { Touch(r, sizeof *r); }
void OnAlertHistory(uint64_t, _QVALERT_HISTORY_RESPONSE* r) {
  Touch(r, sizeof *r + sizeof(_QVALERT_RECORD) * r->recordCount);
}
void OnAlertUpdate(_QVALERT_UPDATE* u) { Touch(u, sizeof *u); }
void OnAccounts(uint64_t, const _QVTRADING_ACCOUNT* accounts, uint16_t count) {
  if (accounts != nullptr) Touch(accounts, sizeof *accounts * count);
}
void OnBalances(uint64_t, const _QVTRADING_ACCOUNT& a, const _QVTRADING_BALANCES& b) {
  Touch(&a, sizeof a);
  Touch(&b, sizeof b);
}
void OnOrders(uint64_t, const _QVTRADING_ACCOUNT& a, const _QVTRADING_ORDER* orders,
              uint32_t count) {
  Touch(&a, sizeof a);
  if (orders != nullptr) Touch(orders, sizeof *orders * count);
}
void OnPositions(uint64_t, const _QVTRADING_ACCOUNT& a, const _QVTRADING_POSITION* positions,
                 uint32_t count) {
  Touch(&a, sizeof a);
  if (positions != nullptr) Touch(positions, sizeof *positions * count);
}
void TouchMessages(const QVWCHAR** messages, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    for (const QVWCHAR* p = messages[i]; *p != 0; ++p) Touch(p, sizeof *p);
  }
}
void OnOrder(uint64_t, const _QVTRADING_ACCOUNT& a, const _QVTRADING_ORDER& o,
             const QVWCHAR** messages, uint32_t count) {
  Touch(&a, sizeof a);
  Touch(&o, sizeof o);
  TouchMessages(messages, count);
}
void OnModify(uint64_t, const _QVTRADING_ACCOUNT& a, const _QVTRADING_ORDER& o, const char* text,
              const QVWCHAR** messages, uint32_t count) {
  Touch(&a, sizeof a);
  Touch(&o, sizeof o);
  for (const char* p = text; *p != 0; ++p) Touch(p, 1);
  TouchMessages(messages, count);
}
void OnExecution(const _QVTRADING_EXECUTION& e) { Touch(&e, sizeof e); }
void OnExchangeSessions(uint64_t, _QVEXCHANGE_SESSIONS_LIST_RESP* r, _QVEXCHANGE_SESSION*) {
  Touch(r, sizeof *r);
}
void OnTimezone(uint64_t, uint64_t, _QVTIMEZONE* z) { Touch(z, sizeof *z); }
void OnBookStream(uint64_t, QVStreamResponseType, QVFeedSourceType) {}
void OnBookSnapshot(uint64_t, QVBookSnapshotResponseType, QVFeedSourceType, uint64_t,
                    _QVBOOKSNAPSHOT_ITEM* items, uint32_t count) {
  if (items != nullptr) Touch(items, sizeof *items * count);
}
void OnPriceStatistics(uint64_t, QVBookPriceStatisticsResponseType, QVFeedSourceType,
                       _QVBOOK_PRICE_STATISTIC_ITEM* items, uint32_t count) {
  if (items != nullptr) Touch(items, sizeof *items * count);
}
const _QVTRADING_ACCOUNT kAccount{};
const _QVTRADING_ORDER kOrder{};
void OnUpdate(_QVSTREAM_UPDATE* record) { Touch(record, sizeof *record); }
void OnStatus(uint64_t, QVSessionStatusType) {}
void OnTime(_QVTIME* t) { Touch(t, sizeof *t); }

const QVWCHAR kUser[] = {'u', 0};

_QVSYMBOL Symbol(const char* text, uint8_t type) { return qvtest::Sym(text, type); }

// The symbols the sessions subscribe and the listeners hold: plain ones, a
// future, and an option whose root is too long for its text to read back.
std::vector<_QVSYMBOL> Symbols() {
  return {Symbol("A", 'S'), Symbol("BB", 'S'), Symbol("XYZZ3", 'F'),
          Symbol("ABCDEFGHIJKLMNOPQRSTUVWX_25011", 'O')};
}

// One pending request of every request type there is. A family that adds
// a request type adds its line here, and its answer type is then fuzzed
// against every pending request.
struct PendingRequest {
  uint16_t messageType;
  uint64_t (*create)(uint64_t session);
};
const PendingRequest kPending[] = {
    {1, [](uint64_t s) { return QVCreateLoginRequest(s, kUser, kUser, &OnLogin); }},
    {3,
     [](uint64_t s) {
       return QVCreateBarHistoryDbRequest(s, Symbol("A", 'S'), QVBarHistoryIntraday, 1, 10, false,
                                          &OnBars);
     }},
    {5,
     [](uint64_t s) {
       return QVCreateTickHistoryDbRequest(s, Symbol("A", 'S'), true, true, 10, &OnTicks);
     }},
    {12,
     [](uint64_t s) {
       _QVSYMBOL sym = Symbol("A", 'S');
       const QVColumnType column = static_cast<QVColumnType>(4);
       return QVCreateSnapshotDbRequest(s, &sym, 1, &column, 1, &OnSnapshot);
     }},
    {14,
     [](uint64_t s) {
       _QVSYMBOL sym = Symbol("A", 'S');
       return QVCreateQuoteStreamRequest(s, &sym, 1, QVStreamRequestSubscribe, &OnQuoteStream);
     }},
    {300,
     [](uint64_t s) {
       _QVSYMBOL sym = Symbol("A", 'S');
       const _QVTIME begin = Helpers::EpochMicrosToQVTime(1000000);
       return QVCreateAlertHistoryRequest(s, &sym, 1, nullptr, 0, nullptr, 0, begin, begin, 0, 0,
                                          &OnAlertHistory);
     }},
    {302,
     [](uint64_t s) {
       _QVSYMBOL sym = Symbol("A", 'S');
       _QVALERT_LIST_ITEM item{};
       item.alertType = 5;
       return QVCreateAlertSubscriptionRequest(
           s, &sym, 1, &item, 1, nullptr, 0, QVAlertSubscriptionSubscribe, 7, &OnAlertSubscription);
     }},
    {100, [](uint64_t s) { return QVCreateTradingAccountListRequest(s, &OnAccounts); }},
    {102, [](uint64_t s) { return QVCreateTradingBalancesRequest(s, kAccount, &OnBalances); }},
    {104, [](uint64_t s) { return QVCreateTradingOrderListRequest(s, kAccount, &OnOrders); }},
    {106, [](uint64_t s) { return QVCreateTradingPositionListRequest(s, kAccount, &OnPositions); }},
    {108, [](uint64_t s) { return QVCreateTradingOrderRequest(s, kAccount, kOrder, &OnOrder); }},
    {110,
     [](uint64_t s) {
       return QVCreateTradingOrderModifyRequest(s, kAccount, kOrder, kOrder, &OnModify);
     }},
    {112,
     [](uint64_t s) { return QVCreateTradingOrderCancelRequest(s, kAccount, kOrder, &OnOrder); }},
    {31,
     [](uint64_t s) {
       return QVCreateBookStreamRequest(s, Symbol("A", 'S'), QVStreamRequestSubscribe,
                                        &OnBookStream);
     }},
    {33,
     [](uint64_t s) { return QVCreateBookSnapshotRequest(s, Symbol("A", 'S'), &OnBookSnapshot); }},
    {35,
     [](uint64_t s) {
       return QVCreateBookPriceStatisticsRequest(s, Symbol("A", 'S'), &OnPriceStatistics);
     }},
    {50,
     [](uint64_t s) {
       const _QVTIME t = Helpers::EpochMicrosToQVTime(1000000);
       return QVCreateExchangeSessionsListRequest(s, Symbol("A", 'S'), t, t, &OnExchangeSessions);
     }},
    {58, [](uint64_t s) { return QVCreateTimezoneChangeRequest(s, "UTC", &OnTimezone); }},
};
constexpr size_t kPendingCount = sizeof kPending / sizeof kPending[0];

// The types the selector picks from: every answer of a pending request,
// the pushed stream updates and the other pushed messages the dispatch
// knows (not 22, which ends the session's connecting for good).
std::vector<uint16_t> MessageTypes() {
  std::vector<uint16_t> types;
  for (const PendingRequest& p : kPending)
    types.push_back(static_cast<uint16_t>(p.messageType + 1));
  for (uint16_t t : {16, 17, 18, 21, 37, 38, 39, 40, 41, 42, 52, 53, 114, 200, 304}) {
    types.push_back(t);
  }
  return types;
}

class Listener : public QuorvelStreamListener {
 public:
  explicit Listener(bool all) : QuorvelStreamListener(0, all) {}
  void Hold(const std::vector<_QVSYMBOL>& symbols, QVStreamRequestType type) {
    StreamListenerAccess::AddQuoteStreamSymbols(*this, symbols.data(),
                                                static_cast<uint16_t>(symbols.size()), type);
  }

 protected:
  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const u) override { Touch(u, sizeof *u); }
  void OnQVStreamTradeUpdate(_QVQUOTESTREAM_TRADE_UPDATE* const u) override { Touch(u, sizeof *u); }
};

struct Fixture {
  Fixture() {
    QVInitAPI();
    for (int i = 0; i < 2; ++i) {
      Session* s = SessionAccess::Create(30000, SessionTiming::Defaults());
      s->SetStreamUpdateCallback(&OnUpdate);
      s->SetServerTimeUpdateCallback(&OnTime);
      s->SetAlertUpdateCallback(&OnAlertUpdate);
      s->SetTradeExecutionCallback(&OnExecution);
      const uint64_t handle = HandleFromSession(s);
      // Started and stopped once, so that nothing connects; the second
      // session keeps its stream queue.
      QVInitSession(handle, "127.0.0.1", "", 1, "", &OnStatus, i == 1);
      QVShutdownSession(handle);
      sessions[i] = s;
    }
    receiveAll = new Listener(true);
    filtered = new Listener(false);
    quotesOnly = new Listener(false);
    filtered->Hold(Symbols(), QVStreamRequestSubscribe);
    quotesOnly->Hold({Symbols()[0], Symbols()[3]}, QVStreamRequestSubscribeQuotesOnly);
    for (const _QVSYMBOL& s : Symbols()) {
      Sorvanta::LONG_SYMBOL w{};
      Helpers::ConvertSymbol(s, w);
      wires.push_back(w);
    }
  }
  // A fresh table and fresh subscriptions for the session of this run.
  void Reset(Session* s) {
    s->GetRequests()->Reset();
    ids.clear();
    for (const PendingRequest& p : kPending) ids.push_back(p.create(HandleFromSession(s)));
    StreamSubscriptions* subs = s->GetStreamSubscriptions();
    subs->Resubscribe();  // drops the last run's counts, caches and indexes
    // The re-send just made is never answered here: it must not come back
    // with the next run's.
    subs->ForgetResent();
    subs->Subscribe(wires, QVStreamRequestSubscribe);
  }
  Session* sessions[2] = {};
  Listener* receiveAll = nullptr;
  Listener* filtered = nullptr;
  Listener* quotesOnly = nullptr;
  std::vector<Sorvanta::LONG_SYMBOL> wires;
  std::vector<uint64_t> ids;
  const std::vector<uint16_t> types = MessageTypes();
};

// Where a message of the type carries a symbol in the wire form: the
// offset past the request id for answers, past the one-byte reference of
// an update that binds an index; 0 for none.
size_t SymbolOffset(uint16_t type, const std::vector<uint8_t>& body) {
  switch (type) {
    case 4:
    case 6:
      return 8;
    case 15:
      return 12;  // the first item
    case 16:
    case 17:
      return (!body.empty() && (body[0] & 0x81) == 0x01) ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const bool queued = (data[0] & 1) != 0;
  Session* session = fixture.sessions[queued ? 1 : 0];
  fixture.Reset(session);
  StreamQueue* queue = session->GetStreamQueue();
  if (queued) queue->Start();
  ServerConnection* conn = session->GetServerConnection();
  size_t pos = 1;
  while (pos + 5 <= size) {
    uint16_t type = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
    if (std::find(fixture.types.begin(), fixture.types.end(), type) == fixture.types.end()) {
      type = fixture.types[type % fixture.types.size()];
    }
    const uint8_t aim = data[pos + 2];
    size_t n = static_cast<size_t>(data[pos + 3]) | (static_cast<size_t>(data[pos + 4]) << 8);
    pos += 5;
    if (n > size - pos) n = size - pos;
    // A buffer of exactly the body's length, so a read past it is caught.
    std::vector<uint8_t> body(data + pos, data + pos + n);
    pos += n;
    if ((aim & 0x80) == 0 && body.size() >= 8 && type != 16 && type != 17) {
      const uint64_t id = fixture.ids[(aim & 0x3F) % kPendingCount];
      for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(id >> (8 * i));
    }
    const size_t at = SymbolOffset(type, body);
    if ((aim & 0x40) != 0 && at != 0 && body.size() >= at + sizeof(Sorvanta::LONG_SYMBOL)) {
      const Sorvanta::LONG_SYMBOL& w = fixture.wires[aim % fixture.wires.size()];
      std::memcpy(body.data() + at, &w, sizeof w);
    }
    conn->OnMessage(type, body.empty() ? nullptr : body.data(), static_cast<uint32_t>(n));
  }
  if (queued) {
    // Everything queued is delivered before the run ends.
    while (queue->Size() != 0) std::this_thread::yield();
    queue->Stop();
  }
  return 0;
}
