// Feeds arbitrary book messages to their handlers, as the network thread
// would: book stream answers (32), snapshot answers (34), price statistics
// answers (36) and the book updates (37 to 41). The input is a run of
// messages: a selector byte (the type, and for answers whether the request
// has a callback), a two-byte length and that many body bytes (fewer at the
// end of the input). An answer finds a request of its own family under its
// id. Everything a callback or listener receives is touched, so that a
// count beyond the decoded items or an unset byte would show.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzFixture.h"
#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "families/books/BookSubscriptions.h"
#include "net/ServerConnection.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/StreamUpdateDelivery.h"

using namespace qvlib;

namespace {

using qvfuzz::g_sink;
using qvfuzz::Touch;

void OnUpdate(_QVSTREAM_UPDATE* record) { Touch(record, sizeof *record); }
void OnStream(uint64_t id, QVStreamResponseType code, QVFeedSourceType feed) {
  g_sink = g_sink + id + code + feed;
}
void OnSnapshot(uint64_t, QVBookSnapshotResponseType, QVFeedSourceType, uint64_t value,
                _QVBOOKSNAPSHOT_ITEM* items, uint32_t count) {
  g_sink = g_sink + value;
  if (items != nullptr) Touch(items, sizeof(_QVBOOKSNAPSHOT_ITEM) * count);
}
void OnStatistics(uint64_t, QVBookPriceStatisticsResponseType, QVFeedSourceType,
                  _QVBOOK_PRICE_STATISTIC_ITEM* items, uint32_t count) {
  if (items != nullptr) Touch(items, sizeof(_QVBOOK_PRICE_STATISTIC_ITEM) * count);
}

class Listener : public QuorvelStreamListener {
 public:
  explicit Listener(bool all) : QuorvelStreamListener(0, all) {}

 protected:
  void OnQVStreamBookAddUpdate(_QVBOOK_ADD_UPDATE* const u) override { Touch(u, sizeof *u); }
  void OnQVStreamBookChangeUpdate(_QVBOOK_CHANGE_UPDATE* const u) override { Touch(u, sizeof *u); }
  void OnQVStreamBookDeleteUpdate(_QVBOOK_DELETE_UPDATE* const u) override { Touch(u, sizeof *u); }
  void OnQVStreamBookDeleteRangeUpdate(_QVBOOK_DELETE_RANGE_UPDATE* const u) override {
    Touch(u, sizeof *u);
  }
  void OnQVStreamBookTradeUpdate(_QVBOOK_TRADE_UPDATE* const u) override { Touch(u, sizeof *u); }
};

struct Fixture : qvfuzz::SessionFixture {
  Fixture() {
    session->SetStreamUpdateCallback(&OnUpdate);
    all = new Listener(true);
    filtered = new Listener(false);
    _QVSYMBOL s{};
    s.symbol[0] = 'A';
    s.symbolType = 'S';
    s.exchange = 'Q';
    s.country = 'U';
    for (uint32_t feed = 0; feed < 4; ++feed)
      StreamListenerAccess::AddBookSymbol(*filtered, feed, s);
  }
  Listener* all;
  Listener* filtered;
};

// The request an answer of the type finds under its id.
void AddRequest(Requests* requests, uint16_t answerType, uint64_t id, bool withCallback,
                uint8_t requestType) {
  Request::Callback cb = nullptr;
  std::vector<uint8_t> body;
  if (answerType == kBookStreamResponseMessage) {
    body.assign(109, 0);
    body[8] = requestType;
    body[9] = 'A';
    if (withCallback) cb = Request::AsCallback(&OnStream);
  } else if (answerType == kBookSnapshotResponseMessage) {
    if (withCallback) cb = Request::AsCallback(&OnSnapshot);
  } else {
    if (withCallback) cb = Request::AsCallback(&OnStatistics);
  }
  requests->Add(id, Request(answerType - 1u, id, body.data(), body.size(), cb, false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  Session* session = fixture.session;
  session->GetBookSubscriptions()->Reset();
  ServerConnection* conn = session->GetServerConnection();
  Requests* requests = session->GetRequests();
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t selector = data[pos];
    size_t n = static_cast<size_t>(data[pos + 1]) | (static_cast<size_t>(data[pos + 2]) << 8);
    pos += 3;
    if (n > size - pos) n = size - pos;
    // Each body in a buffer of exactly its length, so a read past it shows.
    std::vector<uint8_t> body(data + pos, data + pos + n);
    pos += n;
    const uint8_t* p = body.empty() ? nullptr : body.data();
    const uint32_t length = static_cast<uint32_t>(n);
    const uint16_t type = static_cast<uint16_t>(32 + selector % 10);
    if ((type == 32 || type == 34 || type == 36) && n >= 8) {
      uint64_t id;
      std::memcpy(&id, body.data(), sizeof id);
      AddRequest(requests, type, id, (selector & 0x80) == 0, (selector & 0x40) ? 2 : 1);
    }
    switch (type) {
      case 32:
        conn->HandleBookStreamResponse(p, length);
        break;
      case 34:
        conn->HandleBookSnapshotResponse(p, length);
        break;
      case 36:
        conn->HandleBookPriceStatisticsResponse(p, length);
        break;
      case 37:
        conn->HandleBookAddUpdate(p, length);
        break;
      case 38:
        conn->HandleBookChangeUpdate(p, length);
        break;
      case 39:
        conn->HandleBookDeleteUpdate(p, length);
        break;
      case 40:
        conn->HandleBookDeleteRangeUpdate(p, length);
        break;
      case 41:
        conn->HandleBookTradeUpdate(p, length);
        break;
      default:  // 33 and 35 are requests: the service never sends them
        break;
    }
  }
  requests->Reset();
  return 0;
}
