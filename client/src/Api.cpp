// The exported free functions of the API and session lifecycle.
#include <atomic>
#include <boost/thread/thread.hpp>

#include "ApiState.h"
#include "Registries.h"
#include "ServerConnection.h"
#include "Session.h"
#include "StreamQueue.h"

namespace {
std::atomic<bool> g_initialized{false};
constexpr uint32_t kApiVersion = 6;
constexpr uint32_t kSessionTimeoutMs = 30000;
}  // namespace

namespace qvapi {
bool IsInitialized() { return g_initialized.load(); }
}  // namespace qvapi

bool QVInitAPI() {
  if (g_initialized.load()) return false;
  CreateServerRequestorRegistry();
  CreateStreamListenerRegistry();
  CreateAlertsRequestorRegistry();
  CreateAlertsListenerRegistry();
  g_initialized.store(true);
  return true;
}

bool QVShutdownAPI() {
  if (!g_initialized.load()) return false;
  DestroyAlertsListenerRegistry();
  DestroyAlertsRequestorRegistry();
  DestroyStreamListenerRegistry();
  DestroyServerRequestorRegistry();
  g_initialized.store(false);
  return true;
}

uint32_t QVGetAPIVersion() { return kApiVersion; }

uint64_t QVCreateSession() {
  if (!g_initialized.load()) return 0;
  try {
    return HandleFromSession(new Session(kSessionTimeoutMs));
  } catch (...) {
    return 0;
  }
}

void QVDestroySession(uint64_t sessionHandle) {
  if (!g_initialized.load() || sessionHandle == 0) return;
  Session* session = SessionFromHandle(sessionHandle);
  if (session->CallerIsInsideSession()) {
    // Called from one of the session's own callbacks: the threads that would
    // have to be joined include the caller, or wait on it. Stop and free the
    // session from a thread of its own once the callback has returned.
    session->Shutdown();
    try {
      boost::thread([session] {
        session->Shutdown();
        delete session;
      }).detach();
    } catch (...) {
    }
    return;
  }
  // A running session is stopped first.
  session->Shutdown();
  delete session;
}

static bool InitSession(uint64_t sessionHandle, const char* primaryHost, const char* backupHost,
                        uint32_t port, const char* timeZone, QVSessionStatusCallback statusCallback,
                        bool useStreamQueue) {
  if (!g_initialized.load() || sessionHandle == 0) return false;
  return SessionFromHandle(sessionHandle)
      ->Init(primaryHost, backupHost, port, timeZone, statusCallback, useStreamQueue);
}

bool QVInitSession(uint64_t sessionHandle, const char* primaryHost, const char* backupHost,
                   uint32_t port, const char* timeZone, QVSessionStatusCallback statusCallback,
                   HWND window, uint32_t message) {
  if (!g_initialized.load() || sessionHandle == 0) return false;
  Session* session = SessionFromHandle(sessionHandle);
  session->SetWindow(window);
  session->SetWindowMessage(message);
  return InitSession(sessionHandle, primaryHost, backupHost, port, timeZone, statusCallback, false);
}

bool QVInitSession(uint64_t sessionHandle, const char* primaryHost, const char* backupHost,
                   uint32_t port, const char* timeZone, QVSessionStatusCallback statusCallback,
                   bool useStreamQueue) {
  return InitSession(sessionHandle, primaryHost, backupHost, port, timeZone, statusCallback,
                     useStreamQueue);
}

void QVShutdownSession(uint64_t sessionHandle) {
  if (!g_initialized.load() || sessionHandle == 0) return;
  SessionFromHandle(sessionHandle)->Shutdown();
}

bool QVSetAPIUserId(uint64_t sessionHandle, const _QVGUID* apiUserId) {
  if (sessionHandle == 0) return false;
  SessionFromHandle(sessionHandle)->SetUserId(apiUserId);
  return true;
}

bool QVSetStreamUpdateCallback(uint64_t sessionHandle, QVStreamUpdateCallback callback) {
  if (!g_initialized.load() || sessionHandle == 0) return false;
  SessionFromHandle(sessionHandle)->SetStreamUpdateCallback(callback);
  return true;
}

bool QVSetServerTimeUpdateCallback(uint64_t sessionHandle, QVServerTimeUpdateCallback callback) {
  if (!g_initialized.load() || sessionHandle == 0) return false;
  SessionFromHandle(sessionHandle)->SetServerTimeUpdateCallback(callback);
  return true;
}

bool QVSetAdminMessageCallback(uint64_t sessionHandle, QVAdminMessageCallback callback) {
  if (!g_initialized.load() || sessionHandle == 0) return false;
  SessionFromHandle(sessionHandle)->SetAdminMessageCallback(callback);
  return true;
}

bool QVSetAlertUpdateCallback(uint64_t sessionHandle, QVAlertUpdateCallback callback) {
  if (!g_initialized.load() || sessionHandle == 0) return false;
  SessionFromHandle(sessionHandle)->SetAlertUpdateCallback(callback);
  return true;
}

void QVTradingSetTradeExecutionCallback(uint64_t sessionHandle, QVTradeExecutionCallback callback) {
  if (!g_initialized.load() || sessionHandle == 0) return;
  SessionFromHandle(sessionHandle)->SetTradeExecutionCallback(callback);
}

uint64_t QVGetSessionTotalRecvedMsgCount(uint64_t sessionHandle, QVSessionTotalRecvedMsgType type) {
  if (!g_initialized.load() || sessionHandle == 0) return 0;
  return SessionFromHandle(sessionHandle)
      ->GetServerConnection()
      ->GetReceivedMessageCount(static_cast<uint32_t>(type));
}

uint64_t QVGetSessionTotalRecvedByteCount(uint64_t sessionHandle) {
  if (!g_initialized.load() || sessionHandle == 0) return 0;
  return SessionFromHandle(sessionHandle)->GetServerConnection()->GetReceivedByteCount();
}

uint32_t QVGetSessionQueuedStreamUpdates(uint64_t sessionHandle) {
  if (!g_initialized.load() || sessionHandle == 0) return 0;
  Session* session = SessionFromHandle(sessionHandle);
  return session->UsesStreamQueue() ? session->GetStreamQueue()->Size() : 0;
}

#ifdef _WIN32
// Nothing of the library runs at load or unload.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
