// Feeds arbitrary bodies to the exchange-session handlers: the list answer
// (with a request of the body's id in the table), the state update and the
// data update, and touches everything the callbacks and a receive-all
// listener are given, so that a count beyond the decoded sessions or a slot
// past the eighth would show. The first byte picks the handler.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ExchangeSessions.h"
#include "QuorvelServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"

namespace {

volatile uint64_t g_sink = 0;

void Touch(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += b[i];
  g_sink = g_sink + sum;
}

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

struct Fixture {
  Fixture() {
    QVInitAPI();
    session = new Session(30000, SessionTiming::Defaults());
    session->SetStreamUpdateCallback(&OnUpdate);
    listener = new Listener();
  }
  Session* session;
  Listener* listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const uint8_t which = data[0] % 3;
  const bool withCallback = (data[0] & 0x80) == 0;
  // The body in a buffer of its own size, so that any read past it shows.
  std::vector<uint8_t> body(data + 1, data + size);
  const uint8_t* p = body.empty() ? nullptr : body.data();
  const uint32_t n = static_cast<uint32_t>(body.size());
  ServerConnection* conn = fixture.session->GetServerConnection();
  Requests* requests = fixture.session->GetRequests();
  if (which == 0) {
    if (body.size() >= 8) {
      uint64_t id = 0;
      std::memcpy(&id, body.data(), 8);
      requests->Add(id, Request(kExchangeSessionsRequestType, id, nullptr, 0,
                                withCallback ? Request::AsCallback(&OnList) : nullptr, false));
    }
    conn->HandleExchangeSessionsListResponse(p, n);
    requests->Reset();
  } else if (which == 1) {
    conn->HandleExchangeSessionStateUpdate(p, n);
  } else {
    conn->HandleExchangeSessionDataUpdate(p, n);
  }
  return 0;
}
