#include "Session.h"

#include <map>
#include <mutex>

namespace qvcom {

namespace {

// Guards every access to the map; held for nothing else.
std::mutex g_sessionsMutex;
std::map<uint64_t, Session*> g_sessions;

}  // namespace

Session::Session(CFeed* owner) : handle_(QVCreateSession()), owner_(owner) {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  g_sessions[handle_] = this;
}

Session::~Session() {
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    auto it = g_sessions.find(handle_);
    if (it != g_sessions.end() && it->second == this) g_sessions.erase(it);
  }
  QVDestroySession(handle_);
}

bool Session::IsConfigured() const {
  return !apiUserId_.empty() && !primaryHost_.empty() && !backupHost_.empty() && serverPort_ != 0;
}

void Session::Stop() { QVShutdownSession(handle_); }

bool Session::AnySessionExists() {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  return !g_sessions.empty();
}

}  // namespace qvcom
