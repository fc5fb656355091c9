// Feeds one arbitrary body of a market-movers, option-calculation or list
// message to its handler, as the network thread would. The target is built
// once per message type (QV_FUZZ_MESSAGE). The first input byte chooses
// what the request table holds for an answer: nothing, a request made by
// the family's builder (whose id is then written into the body), a bare
// request of the family under the body's id, or another family's request
// under that id. The rest is the body, copied to a buffer of exactly its
// length so that a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"

using namespace qvlib;

#ifndef QV_FUZZ_MESSAGE
#error "QV_FUZZ_MESSAGE names the message type"
#endif

namespace {

volatile uint8_t g_sink = 0;

void Touch(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  g_sink = static_cast<uint8_t>(g_sink + sum);
}

void OnUpdate(_QVSTREAM_UPDATE* record) { Touch(record, sizeof *record); }
void OnStatus(uint64_t, QVSessionStatusType) {}
void OnDb(uint64_t, QVMarketMoversDbResponseType, _QVMARKET_MOVERSDB_RESPONSE* r) {
  Touch(r, sizeof *r);
}
void OnStream(uint64_t, QVStreamResponseType, _QVMARKET_MOVERS_STREAM_RESPONSE* r) {
  if (r != nullptr) Touch(r, sizeof *r);
}
void OnSymbols(uint64_t, _QVSYMBOL* symbols, uint32_t count) {
  if (symbols != nullptr) Touch(symbols, sizeof(_QVSYMBOL) * count);
}
void OnRows(uint64_t, _QVGENERIC_LIST_ROW* rows, uint32_t count) {
  QVGenericListResponseParser p(rows, count);
  for (bool row = p.MoveToFirstRow(); row; row = p.MoveToNextRow()) {
    for (bool item = p.MoveToFirstDataItem(); item; item = p.MoveToNextDataItem()) {
      g_sink = static_cast<uint8_t>(g_sink + p.GetDataItemColumnType() +
                                    p.GetDataItemColumnStatusType() + p.GetDataItemDataType());
      // Only an item of status 1 and a known data type carries a value.
      const uint32_t type = p.GetDataItemDataType();
      if (p.GetDataItemColumnStatusType() == 1 && type >= 1 && type <= 11) {
        Touch(p.GetDataItemData(), 1);
      }
    }
  }
}

class Listener : public QuorvelStreamListener {
 public:
  explicit Listener(bool all) : QuorvelStreamListener(0, all) {}

 protected:
  void OnQVStreamTopMarketMoversUpdate(_QVMARKET_MOVERS_STREAM_UPDATE* const u) override {
    Touch(u, sizeof *u);
  }
  void OnQVStreamOptionCalcsUpdate(_QVQUOTESTREAM_OPTION_CALCS_UPDATE* const u) override {
    Touch(u, sizeof *u);
  }
};

struct Fixture {
  Fixture() {
    QVInitAPI();
    session = SessionAccess::Create(30000, SessionTiming::Defaults());
    session->SetStreamUpdateCallback(&OnUpdate);
    handle = HandleFromSession(session);
    QVInitSession(handle, "127.0.0.1", "", 1, "", &OnStatus, false);
    QVShutdownSession(handle);
    all = new Listener(true);
    filtered = new Listener(false);
    StreamListenerAccess::AddMarketMoversKey(*filtered, "K");
    _QVSYMBOL s{};
    s.symbol[0] = 'A';
    s.symbolType = 'S';
    s.exchange = 'Q';
    s.country = 'U';
    StreamListenerAccess::AddQuoteStreamSymbols(*filtered, &s, 1, QVStreamRequestSubscribe);
  }
  // A request of the family, made by its builder.
  uint64_t Build() {
    switch (QV_FUZZ_MESSAGE) {
      case 8:
        return QVCreateMarketMoversDbRequest(handle, "K", &OnDb);
      case 10:
        return QVCreateMarketMoversStreamRequest(handle, "K", QVStreamRequestSubscribe, &OnStream);
      case 55:
        return QVCreateSymbolListRequest(handle, QVSymbolListTypeEquityOptions,
                                         reinterpret_cast<const QVWCHAR*>(u"K"), &OnSymbols);
      case 57:
        return QVCreateGenericListRequest(handle, QVGenericListTypeFutureGroups,
                                          reinterpret_cast<const QVWCHAR*>(u"K"), &OnRows);
      default:
        return 0;
    }
  }
  // The family's own callback type, for a bare request.
  static Request::Callback Callback() {
    switch (QV_FUZZ_MESSAGE) {
      case 8:
        return Request::AsCallback(&OnDb);
      case 10:
        return Request::AsCallback(&OnStream);
      case 55:
        return Request::AsCallback(&OnSymbols);
      case 57:
        return Request::AsCallback(&OnRows);
      default:
        return nullptr;
    }
  }
  Session* session;
  uint64_t handle;
  Listener* all;
  Listener* filtered;
};

uint64_t LoadId(const std::vector<uint8_t>& body) {
  uint64_t id = 0;
  for (size_t i = 0; i < 8 && i < body.size(); ++i) id |= static_cast<uint64_t>(body[i]) << (8 * i);
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::vector<uint8_t> body(data + 1, data + size);
  // The previous run's counted keys are dropped (re-sent into nothing: the
  // session is not connected) and their re-sends forgotten, so that the
  // counts do not grow from run to run.
  StreamSubscriptions* subscriptions = fixture.session->GetStreamSubscriptions();
  subscriptions->Resubscribe();
  subscriptions->ForgetResent();
  Requests* requests = fixture.session->GetRequests();
  requests->Reset();
  const uint32_t requestType = QV_FUZZ_MESSAGE - 1;
  if (mode == 1) {
    const uint64_t id = fixture.Build();
    for (size_t i = 0; i < 8 && i < body.size(); ++i) body[i] = static_cast<uint8_t>(id >> (8 * i));
  } else if (mode == 2 || mode == 3) {
    // A bare request: its stored body is whatever follows the id here.
    const uint64_t id = LoadId(body);
    const uint32_t type = mode == 2 ? requestType : requestType + 2;
    const size_t stored = body.size() > 8 ? body.size() - 8 : 0;
    requests->Add(id, Request(type, id, body.data() + (body.size() - stored), stored,
                              Fixture::Callback(), false));
  }
  const uint8_t* p = body.empty() ? nullptr : body.data();
  const uint32_t n = static_cast<uint32_t>(body.size());
  ServerConnection* c = fixture.session->GetServerConnection();
  switch (QV_FUZZ_MESSAGE) {
    case 8:
      c->HandleMarketMoversDbResponse(p, n);
      break;
    case 10:
      c->HandleMarketMoversStreamResponse(p, n);
      break;
    case 11:
      c->HandleMarketMoversUpdate(p, n);
      break;
    case 42:
      c->HandleOptionCalcsUpdate(p, n);
      break;
    case 55:
      c->HandleSymbolListResponse(p, n);
      break;
    case 57:
      c->HandleGenericListResponse(p, n);
      break;
    default:
      break;
  }
  return 0;
}
