/*
 * Owns the four process-wide registries through atomic pointers that start as null. Creating swaps
 * in a new, empty registry and destroying swaps in null; both delete what was there before. The
 * getters hand out the bare pointer, which a later create or destroy of the same registry leaves
 * dangling.
 */
#include "Registries.h"

#include <atomic>

namespace {
std::atomic<ServerRequestorRegistry*> g_serverRequestors{nullptr};
std::atomic<StreamListenerRegistry*> g_streamListeners{nullptr};
std::atomic<AlertsRequestorRegistry*> g_alertsRequestors{nullptr};
std::atomic<AlertsListenerRegistry*> g_alertsListeners{nullptr};

template <typename T>
void Create(std::atomic<T*>& slot) {
  // The new registry is built before the swap, so if new throws, the slot keeps its old one.
  delete slot.exchange(new T);
}

template <typename T>
void Destroy(std::atomic<T*>& slot) {
  // Repeating the call is harmless, as deleting null does nothing.
  delete slot.exchange(nullptr);
}
}  // namespace

void CreateServerRequestorRegistry() { Create(g_serverRequestors); }
void CreateStreamListenerRegistry() { Create(g_streamListeners); }
void CreateAlertsRequestorRegistry() { Create(g_alertsRequestors); }
void CreateAlertsListenerRegistry() { Create(g_alertsListeners); }
void DestroyAlertsListenerRegistry() { Destroy(g_alertsListeners); }
void DestroyAlertsRequestorRegistry() { Destroy(g_alertsRequestors); }
void DestroyStreamListenerRegistry() { Destroy(g_streamListeners); }
void DestroyServerRequestorRegistry() { Destroy(g_serverRequestors); }

ServerRequestorRegistry* GetServerRequestorRegistry() { return g_serverRequestors.load(); }
StreamListenerRegistry* GetStreamListenerRegistry() { return g_streamListeners.load(); }
AlertsRequestorRegistry* GetAlertsRequestorRegistry() { return g_alertsRequestors.load(); }
AlertsListenerRegistry* GetAlertsListenerRegistry() { return g_alertsListeners.load(); }
