// QuorvelAlertsRequestor and QuorvelAlertsListener: the alert requests of a
// session as handler calls, and the process-wide list of alerts listeners
// that every alert update is offered to.
#include <algorithm>
#include <set>
#include <vector>

#include "core/Registries.h"
#include "streams/AlertsSubscriptions.h"

using namespace qvlib;

struct QuorvelAlertsListener::IdSet {
  AnnotatedRecursiveMutex mutex;
  std::set<uint16_t> ids QV_GUARDED_BY(mutex);
};

namespace qvlib {

struct AlertsListenerAccess {
  static void Deliver(QuorvelAlertsListener* listener, _QVALERT_UPDATE* update) {
    listener->DeliverAlertUpdate(update);
  }
};

struct AlertsRequestorAccess {
  template <typename Call>
  static void Deliver(uint64_t requestId, Call call) {
    DeliverToRequestor(
        GetAlertsRequestorRegistry(), requestId, [](const AlertsRequestorRegistry::Key&) {}, call);
  }
  // Enters a built request in the registry and sends it; 0 when either fails.
  static uint64_t Register(QuorvelAlertsRequestor& requestor, uint64_t requestId,
                           uint32_t timeoutMs);
  static void OnTimeout(uint64_t id) {
    Deliver(id, [&](QuorvelAlertsRequestor* o) { o->OnQVAlertRequestTimeout(id); });
  }
  static void OnSubscription(uint64_t id, _QVALERT_SUBSCRIPTION_RESPONSE* response) {
    Deliver(id, [&](QuorvelAlertsRequestor* o) { o->OnQVAlertSubscriptionResponse(id, response); });
  }
  static void OnHistory(uint64_t id, _QVALERT_HISTORY_RESPONSE* response) {
    Deliver(id, [&](QuorvelAlertsRequestor* o) { o->OnQVAlertHistoryResponse(id, response); });
  }
};

}  // namespace qvlib

// --- QuorvelAlertsRequestor ---

QuorvelAlertsRequestor::QuorvelAlertsRequestor(uint64_t session) : session_(session) {}

QuorvelAlertsRequestor::~QuorvelAlertsRequestor() { CloseAllQVAlertRequests(); }

uint64_t AlertsRequestorAccess::Register(QuorvelAlertsRequestor& requestor, uint64_t requestId,
                                         uint32_t timeoutMs) {
  const uint64_t session = requestor.session_;
  if (requestId == 0) return 0;
  AlertsRequestorRegistry* registry = GetAlertsRequestorRegistry();
  if (registry == nullptr) {
    QVCloseRequest(session, requestId);
    return 0;
  }
  registry->Enter(AlertsRequestorRegistry::Key(session, requestId), &requestor);
  if (!QVSendRequest(session, requestId, timeoutMs, &OnTimeout)) {
    requestor.CloseQVAlertRequest(requestId);
    return 0;
  }
  return requestId;
}

uint64_t QuorvelAlertsRequestor::SendQVAlertSubscriptionRequest(
    _QVSYMBOL* symbols, uint16_t symbolCount, _QVALERT_LIST_ITEM* alerts, uint16_t alertCount,
    _QVFILTER_LIST_ITEM* filters, uint16_t filterCount, uint16_t alertSubscriptionId,
    uint32_t timeoutMs) {
  if (auto* listener = dynamic_cast<QuorvelAlertsListener*>(this)) {
    listener->AddAlertSubscriptionId(alertSubscriptionId);
  }
  return AlertsRequestorAccess::Register(
      *this,
      QVCreateAlertSubscriptionRequest(session_, symbols, symbolCount, alerts, alertCount, filters,
                                       filterCount, QVAlertSubscriptionSubscribe,
                                       alertSubscriptionId, &AlertsRequestorAccess::OnSubscription),
      timeoutMs);
}

uint64_t QuorvelAlertsRequestor::SendQVAlertUnsubscriptionRequest(uint16_t alertSubscriptionId,
                                                                  uint32_t timeoutMs) {
  if (auto* listener = dynamic_cast<QuorvelAlertsListener*>(this)) {
    listener->RemoveAlertSubscriptionId(alertSubscriptionId);
  }
  return AlertsRequestorAccess::Register(
      *this,
      QVCreateAlertSubscriptionRequest(session_, nullptr, 0, nullptr, 0, nullptr, 0,
                                       QVAlertSubscriptionRemove, alertSubscriptionId,
                                       &AlertsRequestorAccess::OnSubscription),
      timeoutMs);
}

uint64_t QuorvelAlertsRequestor::SendQVAlertUnsubscriptionAllRequest(uint32_t timeoutMs) {
  if (auto* listener = dynamic_cast<QuorvelAlertsListener*>(this)) {
    listener->ClearAlertSubscriptionIds();
  }
  return AlertsRequestorAccess::Register(
      *this,
      QVCreateAlertSubscriptionRequest(session_, nullptr, 0, nullptr, 0, nullptr, 0,
                                       QVAlertSubscriptionRemoveAll, 65535,
                                       &AlertsRequestorAccess::OnSubscription),
      timeoutMs);
}

uint64_t QuorvelAlertsRequestor::SendQVAlertHistoryRequest(
    _QVSYMBOL* symbols, uint16_t symbolCount, _QVALERT_LIST_ITEM* alerts, uint16_t alertCount,
    _QVFILTER_LIST_ITEM* filters, uint16_t filterCount, const _QVTIME& begin, const _QVTIME& end,
    uint16_t historyValue1, uint16_t historyValue2, uint32_t timeoutMs) {
  return AlertsRequestorAccess::Register(
      *this,
      QVCreateAlertHistoryRequest(session_, symbols, symbolCount, alerts, alertCount, filters,
                                  filterCount, begin, end, historyValue1, historyValue2,
                                  &AlertsRequestorAccess::OnHistory),
      timeoutMs);
}

bool QuorvelAlertsRequestor::CloseQVAlertRequest(uint64_t requestId) {
  if (AlertsRequestorRegistry* registry = GetAlertsRequestorRegistry()) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
    registry->requestors.erase(AlertsRequestorRegistry::Key(session_, requestId));
  }
  return QVCloseRequest(session_, requestId);
}

uint32_t QuorvelAlertsRequestor::CloseAllQVAlertRequests() {
  std::vector<uint64_t> ids;
  if (AlertsRequestorRegistry* registry = GetAlertsRequestorRegistry()) {
    ids = registry->TakeAllOf(this, [](const AlertsRequestorRegistry::Key&) {});
  }
  // With or without a registry: a handler taken before QVShutdownAPI may
  // still run on the network thread.
  RunningHandlers<QuorvelAlertsRequestor>::Get().WaitIdle(this);
  for (uint64_t id : ids) QVCloseRequest(session_, id);
  return static_cast<uint32_t>(ids.size());
}

// --- QuorvelAlertsListener ---

QuorvelAlertsListener::QuorvelAlertsListener(uint64_t session, bool receiveAll)
    : session_(session), receiveAll_(receiveAll), ids_(new IdSet) {
  if (AlertsListenerRegistry* registry = GetAlertsListenerRegistry()) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
    registry->listeners.push_back(this);
  }
}

QuorvelAlertsListener::~QuorvelAlertsListener() {
  if (AlertsListenerRegistry* registry = GetAlertsListenerRegistry()) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
    auto& list = registry->listeners;
    if (registry->walkDepth > 0) {
      // A walk is in progress on this thread: leave a hole for it to skip.
      for (auto& entry : list) {
        if (entry == this) {
          entry = nullptr;
          registry->holes = true;
        }
      }
    } else {
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
  }
  delete ids_;
}

void QuorvelAlertsListener::AddAlertSubscriptionId(uint16_t id) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(ids_->mutex);
  ids_->ids.insert(id);
}

void QuorvelAlertsListener::RemoveAlertSubscriptionId(uint16_t id) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(ids_->mutex);
  ids_->ids.erase(id);
}

void QuorvelAlertsListener::ClearAlertSubscriptionIds() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(ids_->mutex);
  ids_->ids.clear();
}

void QuorvelAlertsListener::DeliverAlertUpdate(_QVALERT_UPDATE* update) {
  if (!receiveAll_) {
    const uint16_t id = update->alertSubscriptionId;  // a packed field: copied, not bound
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(ids_->mutex);
    if (ids_->ids.count(id) == 0) return;
  }
  OnQVStreamAlertUpdate(update);
}

namespace qvlib {

void DispatchAlertUpdate(_QVALERT_UPDATE* update) {
  AlertsListenerRegistry* registry = GetAlertsListenerRegistry();
  if (registry == nullptr || update == nullptr) return;
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
  ++registry->walkDepth;
  // By position, with the size read again after each listener: listeners
  // added by a handler are offered the update too, removed ones leave holes.
  for (size_t i = 0; i < registry->listeners.size(); ++i) {
    if (QuorvelAlertsListener* listener = registry->listeners[i]) {
      AlertsListenerAccess::Deliver(listener, update);
    }
  }
  if (--registry->walkDepth == 0 && registry->holes) {
    auto& list = registry->listeners;
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    registry->holes = false;
  }
}

}  // namespace qvlib
