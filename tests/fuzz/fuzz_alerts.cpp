// Feeds arbitrary bodies to the alert history, alert subscription and alert
// update handlers, with a request of the body's id in the table, a listener
// registered and the update callback set, touching every byte that the
// callbacks and the listener receive. The first byte picks the handler.
#include <cstddef>
#include <cstdint>

#include "FuzzFixture.h"
#include "QuorvelServerAPI.h"
#include "streams/AlertsSubscriptions.h"

using namespace qvlib;

namespace {

using qvfuzz::Touch;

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

struct Fixture : qvfuzz::SessionFixture {
  Fixture() {
    session->SetAlertUpdateCallback(&OnUpdate);
    listener = new Listener;
  }
  Listener* listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const qvfuzz::SingleBody body(data, size);
  const uint8_t which = body.selector() % 3;
  Requests* requests = fixture.session->GetRequests();
  if (which == 0) {
    body.AddRequest(requests, 300, Request::AsCallback(&OnHistory));
  } else if (which == 1) {
    body.AddRequest(requests, 302, Request::AsCallback(&OnSubscription));
  }
  ServerConnection* conn = fixture.session->GetServerConnection();
  const uint8_t* p = body.data();
  const uint32_t n = body.size();
  if (which == 0) conn->HandleAlertHistoryResponse(p, n);
  if (which == 1) conn->HandleAlertSubscriptionResponse(p, n);
  if (which == 2) conn->HandleAlertUpdate(p, n);
  requests->Reset();
  return 0;
}
