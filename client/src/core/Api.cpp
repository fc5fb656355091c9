// The exported free functions of the API and session lifecycle.
#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "core/ApiState.h"
#include "core/Registries.h"
#include "core/Session.h"
#include "core/SessionReaper.h"
#include "net/ServerConnection.h"
#include "streams/StreamQueue.h"

using namespace qvlib;

namespace qvlib {

namespace {
std::atomic<bool> g_initialized{false};
// Makes each QVInitAPI and QVShutdownAPI one step against the other.
boost::mutex g_apiMutex;
constexpr uint32_t kApiVersion = 6;
constexpr uint32_t kSessionTimeoutMs = 30000;
}  // namespace

namespace qvapi {
bool IsInitialized() { return g_initialized.load(); }
}  // namespace qvapi

}  // namespace qvlib

bool QVInitAPI() {
  boost::lock_guard<boost::mutex> lock(g_apiMutex);
  if (g_initialized.load()) return false;
  CreateServerRequestorRegistry();
  CreateStreamListenerRegistry();
  CreateAlertsRequestorRegistry();
  CreateAlertsListenerRegistry();
  g_initialized.store(true);
  return true;
}

bool QVShutdownAPI() {
  boost::lock_guard<boost::mutex> lock(g_apiMutex);
  if (!g_initialized.load()) return false;
  // The flag first: from here the exports refuse, and no new use of a
  // registry starts.
  g_initialized.store(false);
  // The destructions the library deferred are its own work: they end before
  // the API does. Inside a callback that wait could be for the caller's own
  // thread; they then finish by themselves.
  if (!SessionDeliveryScope::IsDeliveringAny()) FinishDeferredDestructions();
  DestroyAlertsListenerRegistry();
  DestroyAlertsRequestorRegistry();
  DestroyStreamListenerRegistry();
  DestroyServerRequestorRegistry();
  // Sessions still running may be reading the registries: then they are
  // freed when the last session is destroyed.
  if (LiveSessionCount() == 0) ReleaseRetiredRegistries();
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
  if (!g_initialized.load()) return;
  Session* session;
  bool inside;
  {
    SessionCall call(sessionHandle);
    if (!call) return;
    session = call.get();
    // A second destroy, or one racing this, finds the handle closed.
    if (!SessionAccess::BeginClose(*session)) return;
    inside = SessionAccess::CallerIsInsideSession(*session);
  }
  if (inside) {
    // Called from one of the session's own callbacks: the threads to be
    // joined include the caller, or wait on it. Stopped now, so nothing
    // more is delivered; joined and freed once the callback has returned.
    session->Shutdown();
    DeferSessionDestruction(session);
    return;
  }
  // A running session is stopped first.
  session->Shutdown();
  SessionAccess::CloseHandle(*session);
  SessionAccess::WaitForCalls(*session);
  delete session;
}

namespace qvlib {

static bool InitSession(Session* session, const char* primaryHost, const char* backupHost,
                        uint32_t port, const char* timeZone, QVSessionStatusCallback statusCallback,
                        bool useStreamQueue) {
  return session->Init(primaryHost, backupHost, port, timeZone, statusCallback, useStreamQueue);
}

}  // namespace qvlib

bool QVInitSession(uint64_t sessionHandle, const char* primaryHost, const char* backupHost,
                   uint32_t port, const char* timeZone, QVSessionStatusCallback statusCallback,
                   HWND window, uint32_t message) {
  if (!g_initialized.load()) return false;
  SessionCall session(sessionHandle);
  if (!session) return false;
  // Refused before the window is stored: a refused start changes nothing.
  if (!IsServerPort(port)) return false;
  session->SetWindow(window);
  session->SetWindowMessage(message);
  return InitSession(session.get(), primaryHost, backupHost, port, timeZone, statusCallback, false);
}

bool QVInitSession(uint64_t sessionHandle, const char* primaryHost, const char* backupHost,
                   uint32_t port, const char* timeZone, QVSessionStatusCallback statusCallback,
                   bool useStreamQueue) {
  if (!g_initialized.load()) return false;
  SessionCall session(sessionHandle);
  if (!session) return false;
  return InitSession(session.get(), primaryHost, backupHost, port, timeZone, statusCallback,
                     useStreamQueue);
}

void QVShutdownSession(uint64_t sessionHandle) {
  if (!g_initialized.load()) return;
  SessionCall session(sessionHandle);
  if (session) session->Shutdown();
}

bool QVSetAPIUserId(uint64_t sessionHandle, const _QVGUID* apiUserId) {
  SessionCall session(sessionHandle);
  if (!session) return false;
  session->SetUserId(apiUserId);
  return true;
}

bool QVSetStreamUpdateCallback(uint64_t sessionHandle, QVStreamUpdateCallback callback) {
  if (!g_initialized.load()) return false;
  SessionCall session(sessionHandle);
  if (!session) return false;
  session->SetStreamUpdateCallback(callback);
  return true;
}

bool QVSetServerTimeUpdateCallback(uint64_t sessionHandle, QVServerTimeUpdateCallback callback) {
  if (!g_initialized.load()) return false;
  SessionCall session(sessionHandle);
  if (!session) return false;
  session->SetServerTimeUpdateCallback(callback);
  return true;
}

bool QVSetAdminMessageCallback(uint64_t sessionHandle, QVAdminMessageCallback callback) {
  if (!g_initialized.load()) return false;
  SessionCall session(sessionHandle);
  if (!session) return false;
  session->SetAdminMessageCallback(callback);
  return true;
}

bool QVSetAlertUpdateCallback(uint64_t sessionHandle, QVAlertUpdateCallback callback) {
  if (!g_initialized.load()) return false;
  SessionCall session(sessionHandle);
  if (!session) return false;
  session->SetAlertUpdateCallback(callback);
  return true;
}

void QVTradingSetTradeExecutionCallback(uint64_t sessionHandle, QVTradeExecutionCallback callback) {
  if (!g_initialized.load()) return;
  SessionCall session(sessionHandle);
  if (session) session->SetTradeExecutionCallback(callback);
}

uint64_t QVGetSessionTotalRecvedMsgCount(uint64_t sessionHandle, QVSessionTotalRecvedMsgType type) {
  if (!g_initialized.load()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  return session->GetServerConnection()->GetReceivedMessageCount(static_cast<uint32_t>(type));
}

uint64_t QVGetSessionTotalRecvedByteCount(uint64_t sessionHandle) {
  if (!g_initialized.load()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  return session->GetServerConnection()->GetReceivedByteCount();
}

uint32_t QVGetSessionQueuedStreamUpdates(uint64_t sessionHandle) {
  if (!g_initialized.load()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  return session->UsesStreamQueue() ? session->GetStreamQueue()->Size() : 0;
}

#ifdef _WIN32
// Nothing of the library runs at load or unload.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
