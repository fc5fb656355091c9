#include "Session.h"

#include <windows.h>

#include <map>

#include "Feed.h"
#include "GuidText.h"
#include "Requestor.h"

namespace qvcom {

namespace {

// Guards every access to the map; held for nothing else.
std::mutex g_sessionsMutex;
std::map<uint64_t, Session*> g_sessions;

thread_local int t_deliveryDepth = 0;

std::function<void()> g_renewHook;

std::string ToAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

DeliveryScope::DeliveryScope() { ++t_deliveryDepth; }
DeliveryScope::~DeliveryScope() { --t_deliveryDepth; }
bool DeliveryScope::Active() { return t_deliveryDepth > 0; }

bool DeferDestruction(void (*destroy)(void*), void* object) {
  if (!DeliveryScope::Active()) return false;
  try {
    std::thread([destroy, object] { destroy(object); }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void WipeText(std::wstring& text) {
  volatile wchar_t* p = text.empty() ? nullptr : &text[0];
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

Session::Session(CFeed* owner) : handle_(QVCreateSession()), owner_(owner) {
  requestor_ = new Requestor(this);
  streamer_ = new Streamer(this);
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  g_sessions[handle_] = this;
}

Session::~Session() {
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    auto it = g_sessions.find(handle_);
    if (it != g_sessions.end() && it->second == this) g_sessions.erase(it);
  }
  JoinStopThread();
  // The streamer leaves the listener list before anything it reaches goes.
  delete streamer_;
  streamer_ = nullptr;
  delete requestor_;
  requestor_ = nullptr;
  QVDestroySession(handle_);
  ClearLoginTexts();
}

void Session::SetLoginTexts(const std::wstring& userId, const std::wstring& password) {
  ClearLoginTexts();
  loginUserId_ = userId;
  loginPassword_ = password;
}

void Session::ClearLoginTexts() {
  WipeText(loginUserId_);
  WipeText(loginPassword_);
}

bool Session::IsConfigured() const {
  return !apiUserId_.empty() && !primaryHost_.empty() && !backupHost_.empty() && serverPort_ != 0;
}

bool Session::Start() {
  // Inside a delivery the old network thread cannot be waited for: starting
  // there would leave two of them on one connection.
  if (DeliveryScope::Active()) return false;
  JoinStopThread();
  QVShutdownSession(handle_);
  // After the server's disconnect notice the client-library session never
  // connects again: a start replaces it with a new one.
  if (status_.load() == QVSessionStatusDisconnectedDuplicateLogin) Renew();
  _QVGUID id{};
  ParseGuidText(QVWSTRING(apiUserId_.begin(), apiUserId_.end()), id);
  if (!QVSetAPIUserId(handle_, &id)) return false;
  const std::string primary = ToAnsi(primaryHost_);
  const std::string backup = ToAnsi(backupHost_);
  return QVInitSession(handle_, primary.c_str(), backup.c_str(), serverPort_, "America/New_York",
                       &Session::OnSessionStatus, false);
}

void Session::Renew() {
  // The new session takes the old one's place in the map in one step: the
  // map holds this object's entry throughout, so an object released
  // meanwhile never finds the process without sessions and never shuts the
  // client API down under this one.
  const uint64_t old = handle_;
  const uint64_t renewed = QVCreateSession();
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    auto it = g_sessions.find(old);
    if (it != g_sessions.end() && it->second == this) g_sessions.erase(it);
    g_sessions[renewed] = this;
  }
  delete streamer_;
  streamer_ = nullptr;
  delete requestor_;
  requestor_ = nullptr;
  QVDestroySession(old);
  if (g_renewHook) g_renewHook();
  handle_ = renewed;
  status_.store(QVSessionStatusDisconnected);
  requestor_ = new Requestor(this);
  streamer_ = new Streamer(this);
}

void Session::Stop() {
  if (!DeliveryScope::Active()) {
    JoinStopThread();
    QVShutdownSession(handle_);
    return;
  }
  // Stopping joins the session's threads, which may wait for the delivery
  // running on this thread: hand it to a thread of its own.
  if (stopThread_.joinable()) return;
  const uint64_t handle = handle_;
  try {
    stopThread_ = std::thread([handle] { QVShutdownSession(handle); });
  } catch (...) {
    QVShutdownSession(handle_);
  }
}

void Session::JoinStopThread() {
  if (stopThread_.joinable()) stopThread_.join();
}

void Session::SetRenewHook(std::function<void()> hook) { g_renewHook = std::move(hook); }

bool Session::AnySessionExists() {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  return !g_sessions.empty();
}

void Session::OnSessionStatus(uint64_t handle, QVSessionStatusType status) {
  Session* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    auto it = g_sessions.find(handle);
    if (it == g_sessions.end()) return;
    session = it->second;
  }
  DeliveryScope scope;
  const int32_t previous = session->status_.exchange(static_cast<int32_t>(status));
  session->owner_->Fire_OnServerSessionStateChange(static_cast<SHORT>(previous),
                                                   static_cast<SHORT>(status));
}

}  // namespace qvcom
