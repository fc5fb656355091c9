#include "core/Registries.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace qvlib {

namespace {
std::atomic<ServerRequestorRegistry*> g_serverRequestors{nullptr};
std::atomic<StreamListenerRegistry*> g_streamListeners{nullptr};
std::atomic<AlertsRequestorRegistry*> g_alertsRequestors{nullptr};
std::atomic<AlertsListenerRegistry*> g_alertsListeners{nullptr};

template <typename T>
void Create(std::atomic<T*>& slot) {
  delete slot.exchange(new T);
}

// Registries taken out of use by QVShutdownAPI while sessions may still
// read them: freed once no session is left.
struct Retired {
  AnnotatedMutex mutex;
  std::vector<std::function<void()>> deleters QV_GUARDED_BY(mutex);

  static Retired& Get() {
    static Retired* instance = new Retired();
    return *instance;
  }
};

template <typename T>
void Destroy(std::atomic<T*>& slot) {
  T* registry = slot.exchange(nullptr);
  if (registry == nullptr) return;
  Retired& retired = Retired::Get();
  AnnotatedLockGuard<AnnotatedMutex> lock(retired.mutex);
  retired.deleters.emplace_back([registry] { delete registry; });
}
}  // namespace

void ReleaseRetiredRegistries() {
  std::vector<std::function<void()>> deleters;
  {
    Retired& retired = Retired::Get();
    AnnotatedLockGuard<AnnotatedMutex> lock(retired.mutex);
    deleters.swap(retired.deleters);
  }
  for (const auto& d : deleters) d();
}

void CreateServerRequestorRegistry() { Create(g_serverRequestors); }
void CreateStreamListenerRegistry() { Create(g_streamListeners); }
void CreateAlertsRequestorRegistry() { Create(g_alertsRequestors); }
void CreateAlertsListenerRegistry() { Create(g_alertsListeners); }
void DestroyAlertsListenerRegistry() { Destroy(g_alertsListeners); }
void DestroyAlertsRequestorRegistry() {
  // Retired before it is unpublished: a session thread that still holds it
  // then delivers nothing from it to an object that can no longer find it.
  if (AlertsRequestorRegistry* registry = g_alertsRequestors.load()) registry->Retire();
  Destroy(g_alertsRequestors);
}
void DestroyStreamListenerRegistry() { Destroy(g_streamListeners); }
void DestroyServerRequestorRegistry() {
  if (ServerRequestorRegistry* registry = g_serverRequestors.load()) registry->Retire();
  Destroy(g_serverRequestors);
}

ServerRequestorRegistry* GetServerRequestorRegistry() { return g_serverRequestors.load(); }
StreamListenerRegistry* GetStreamListenerRegistry() { return g_streamListeners.load(); }
AlertsRequestorRegistry* GetAlertsRequestorRegistry() { return g_alertsRequestors.load(); }
AlertsListenerRegistry* GetAlertsListenerRegistry() { return g_alertsListeners.load(); }

namespace {
std::atomic<uint64_t> g_streamListenerRegistrySerial{0};
}  // namespace

StreamListenerRegistry::StreamListenerRegistry() : serial(++g_streamListenerRegistrySerial) {}

void StreamListenerRegistry::Add(QuorvelStreamListener* listener, bool receiveAll) {
  listeners.push_back(listener);
  receivesAll.push_back(receiveAll ? kAllBits : 0);
  ++generation;
  live.fetch_add(1, std::memory_order_relaxed);
}

void StreamListenerRegistry::Remove(const QuorvelStreamListener* listener) {
  size_t removed = 0;
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (listeners[i] != listener) continue;
    listeners[i] = nullptr;
    receivesAll[i] = 0;
    ++removed;
  }
  if (removed == 0) return;
  ++generation;
  live.fetch_sub(removed, std::memory_order_relaxed);
  holes = true;
  if (walkDepth == 0) EraseHoles();
}

void StreamListenerRegistry::EraseHoles() {
  holes = false;
  const size_t n = listeners.size();
  const size_t first = static_cast<size_t>(std::find(listeners.begin(), listeners.end(), nullptr) -
                                           listeners.begin());
  if (first == n) return;
  ++generation;
  // The columns go first: the list is the map of what stays.
  const auto compact = [&](auto& by) QV_REQUIRES(mutex) {
    size_t out = first;
    for (size_t i = first; i < by.size(); ++i) {
      if (listeners[i] != nullptr) by[out++] = by[i];
    }
    if (out < by.size()) by.resize(out);
  };
  for (std::vector<uint8_t>& row : kindsByKey) compact(row);
  compact(receivesAll);
  compact(listeners);
}

size_t StreamListenerRegistry::PositionOf(const QuorvelStreamListener* listener) const {
  const auto it = std::find(listeners.begin(), listeners.end(), listener);
  return it == listeners.end() ? kNoPosition : static_cast<size_t>(it - listeners.begin());
}

void StreamListenerRegistry::SetKind(size_t position, std::string_view key, uint8_t bit, bool on) {
  ++generation;
  const uint32_t id = on ? keyIds.Intern(key) : keyIds.Find(key);
  if (id == StreamKeyIds::kNone) return;
  if (id >= kindsByKey.size()) {
    if (!on) return;
    kindsByKey.resize(id + 1);
  }
  std::vector<uint8_t>& row = kindsByKey[id];
  if (position >= row.size()) {
    if (!on) return;
    row.resize(position + 1, 0);
  }
  row[position] = static_cast<uint8_t>(on ? row[position] | bit : row[position] & ~bit);
}

}  // namespace qvlib
