// Feeds arbitrary bodies to the bar-history, tick-history and snapshot
// handlers, with a request of the body's id in the table, and walks what
// the callbacks receive with the parsers, touching every value, so that a
// count or length beyond the decoded data would show. The first byte picks
// the handler. Tick bodies are also decoded on every instruction-set path the
// processor has, which must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzFixture.h"
#include "QuorvelServerAPI.h"
#include "families/history/HistoryDecode.h"

using namespace qvlib;

namespace {

using qvfuzz::g_sink;
using qvfuzz::Touch;

void OnBars(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* response,
            _QVBARHISTORY_RECORD* records) {
  QVBarHistoryDbResponseParser p(response, records);
  Touch(response, sizeof *response);
  if (p.MoveToFirstRecord()) {
    do {
      const _QVTIME t = p.GetDateTime();
      const _QVPRICE open = p.GetOpen();
      Touch(&open, sizeof open);
      g_sink = g_sink + p.GetVolume() + t.year;
    } while (p.MoveToNextRecord());
  }
  if (records != nullptr) Touch(records, sizeof(_QVBARHISTORY_RECORD) * response->recordCount);
}

void OnTicks(uint64_t, QVTickHistoryResponseType, _QVTICKHISTORY_RESPONSE* response,
             _QVTICKHISTORY_RECORD* records) {
  QVTickHistoryDBResponseParser p(response, records);
  if (p.MoveToFirstRecord()) {
    do {
      g_sink = g_sink + p.GetRecordIndex() + p.GetTradeCondition(3) + p.GetQuoteAskSize();
    } while (p.MoveToNextRecord());
  }
  if (records != nullptr) Touch(records, sizeof(_QVTICKHISTORY_RECORD) * response->recordCount);
}

void OnSnapshot(uint64_t, QVSnapshotDbResponseType, _QVSNAPSHOTDB_RESPONSE* blocks,
                uint32_t count) {
  QVSnapshotDbResponseParser p(blocks, count);
  if (!p.MoveToFirstResponse()) return;
  do {
    Touch(p.GetSymbol(), sizeof(_QVSYMBOL));
    if (p.MoveToFirstDataItem()) {
      do {
        const uint8_t* item = static_cast<const uint8_t*>(p.GetDataItemData()) - 12;
        Touch(item, 12 + SnapshotValueLength(item));
      } while (p.MoveToNextDataItem());
    }
  } while (p.MoveToNextResponse());
}

// Every tick decode path the processor has must give the portable path's
// bytes; a difference stops the run.
void ExpectSamePaths(const uint8_t* body, uint32_t length) {
  if (!TickDecodePathSupported(TickDecodePath::Wide)) return;
  TickHistoryAnswer portable;
  TickHistoryAnswer wide;
  const bool a = DecodeTickHistoryAnswer(body, length, portable, TickDecodePath::Portable);
  const bool b = DecodeTickHistoryAnswer(body, length, wide, TickDecodePath::Wide);
  if (a != b) __builtin_trap();
  if (!a) return;
  if (portable.complete != wide.complete || portable.records.size() != wide.records.size() ||
      std::memcmp(&portable.response, &wide.response, sizeof portable.response) != 0) {
    __builtin_trap();
  }
  if (!portable.records.empty() &&
      std::memcmp(portable.records.data(), wide.records.data(),
                  portable.records.size() * sizeof(_QVTICKHISTORY_RECORD)) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qvfuzz::SessionFixture fixture;
  if (size == 0) return 0;
  const qvfuzz::SingleBody body(data, size);
  const uint8_t which = body.selector() % 3;
  const bool withCallback = body.withCallback();
  Requests* requests = fixture.session->GetRequests();
  Request::Callback cb = nullptr;
  uint32_t type = 0;
  if (which == 0) {
    type = 3;
    cb = withCallback ? Request::AsCallback(&OnBars) : nullptr;
  } else if (which == 1) {
    type = 5;
    cb = withCallback ? Request::AsCallback(&OnTicks) : nullptr;
  } else {
    type = 12;
    cb = withCallback ? Request::AsCallback(&OnSnapshot) : nullptr;
  }
  body.AddRequest(requests, type, cb);
  ServerConnection* conn = fixture.session->GetServerConnection();
  const uint8_t* p = body.data();
  const uint32_t n = body.size();
  if (which == 0) conn->HandleBarHistoryResponse(p, n);
  if (which == 1) {
    conn->HandleTickHistoryResponse(p, n);
    ExpectSamePaths(p, n);
  }
  if (which == 2) conn->HandleSnapshotDbResponse(p, n);
  requests->Reset();
  return 0;
}
