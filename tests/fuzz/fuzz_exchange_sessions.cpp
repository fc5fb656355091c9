// Feeds arbitrary bodies to the exchange-session handlers: the list answer
// (with a request of the body's id in the table), the state update and the
// data update, and touches everything the callbacks and a receive-all
// listener are given, so that a count beyond the decoded sessions or a slot
// past the eighth would show. The first byte picks the handler.
#include <cstddef>
#include <cstdint>

#include "FuzzFixture.h"
#include "QuorvelServerAPI.h"
#include "families/sessions/ExchangeSessions.h"

using namespace qvlib;

namespace {

using qvfuzz::g_sink;
using qvfuzz::Touch;

void TouchSession(const _QVEXCHANGE_SESSION& s) {
  Touch(&s, sizeof s);
  const uint32_t stored = s.periodCount < 8 ? s.periodCount : 8;
  for (uint32_t i = 0; i < stored; ++i) g_sink = g_sink + s.periods[i].secondCode;
}

void OnList(uint64_t, _QVEXCHANGE_SESSIONS_LIST_RESP* head, _QVEXCHANGE_SESSION* sessions) {
  Touch(head, sizeof *head);
  if (sessions == nullptr) return;
  for (uint32_t i = 0; i < head->sessionCount; ++i) TouchSession(sessions[i]);
}

void OnUpdate(_QVSTREAM_UPDATE* record) { Touch(record, sizeof *record); }

class Listener : public QuorvelStreamListener {
 public:
  Listener() : QuorvelStreamListener(0, true) {}

 protected:
  void OnQVStreamExchangeSessionStateUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE* const u) override {
    Touch(u, sizeof *u);
  }
  void OnQVStreamExchangeSessionDataUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE* const u) override {
    Touch(u, sizeof *u);
    TouchSession(u->session);
  }
};

struct Fixture : qvfuzz::SessionFixture {
  Fixture() {
    session->SetStreamUpdateCallback(&OnUpdate);
    listener = new Listener();
  }
  Listener* listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const qvfuzz::SingleBody body(data, size);
  const uint8_t which = body.selector() % 3;
  const uint8_t* p = body.data();
  const uint32_t n = body.size();
  ServerConnection* conn = fixture.session->GetServerConnection();
  Requests* requests = fixture.session->GetRequests();
  if (which == 0) {
    body.AddRequest(requests, kExchangeSessionsRequestType,
                    body.withCallback() ? Request::AsCallback(&OnList) : nullptr);
    conn->HandleExchangeSessionsListResponse(p, n);
    requests->Reset();
  } else if (which == 1) {
    conn->HandleExchangeSessionStateUpdate(p, n);
  } else {
    conn->HandleExchangeSessionDataUpdate(p, n);
  }
  return 0;
}
