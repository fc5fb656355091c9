// Feeds arbitrary bodies to the alert history, alert subscription and alert
// update handlers, with a request of the body's id in the table, a listener
// registered and the update callback set, touching every byte that the
// callbacks and the listener receive. The first byte picks the handler.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "AlertsSubscriptions.h"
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

void OnHistory(uint64_t, _QVALERT_HISTORY_RESPONSE* response) {
  Touch(response, sizeof *response + sizeof(_QVALERT_RECORD) * response->recordCount);
}
void OnSubscription(uint64_t, _QVALERT_SUBSCRIPTION_RESPONSE* response) {
  Touch(response, sizeof *response);
}
void OnUpdate(_QVALERT_UPDATE* update) { Touch(update, sizeof *update); }

class Listener : public QuorvelAlertsListener {
 public:
  Listener() : QuorvelAlertsListener(0, true) {}

 protected:
  void OnQVStreamAlertUpdate(_QVALERT_UPDATE* update) override { Touch(update, sizeof *update); }
};

struct Fixture {
  Fixture() {
    QVInitAPI();
    session = new Session(30000, SessionTiming::Defaults());
    session->SetAlertUpdateCallback(&OnUpdate);
    listener = new Listener;
  }
  Session* session;
  Listener* listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const uint8_t which = data[0] % 3;
  std::vector<uint8_t> body(data + 1, data + size);
  Requests* requests = fixture.session->GetRequests();
  if (body.size() >= 8) {
    uint64_t id = 0;
    std::memcpy(&id, body.data(), 8);
    if (which == 0) {
      requests->Add(id, Request(300, id, nullptr, 0, Request::AsCallback(&OnHistory), false));
    } else if (which == 1) {
      requests->Add(id, Request(302, id, nullptr, 0, Request::AsCallback(&OnSubscription), false));
    }
  }
  ServerConnection* conn = fixture.session->GetServerConnection();
  const uint8_t* p = body.empty() ? nullptr : body.data();
  const uint32_t n = static_cast<uint32_t>(body.size());
  if (which == 0) conn->HandleAlertHistoryResponse(p, n);
  if (which == 1) conn->HandleAlertSubscriptionResponse(p, n);
  if (which == 2) conn->HandleAlertUpdate(p, n);
  requests->Reset();
  return 0;
}
