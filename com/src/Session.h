// The automation server's own session: the connection settings and login
// texts of one Feed object, the client-library session they are for, and the
// Requestor and Streamer through which the object's requests go out and its
// answers come back. The process-wide map from session handle to Session lets
// the client library's status callback, which carries only the handle, find
// its object, and tells whether any session exists.
#ifndef QUORVEL_FEED_SESSION_H
#define QUORVEL_FEED_SESSION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "QuorvelServerAPI.h"

namespace qvcom {

class CFeed;
class Requestor;
class Streamer;

// Counts, per thread, the client-library deliveries (answers, time-outs,
// stream updates, status changes) that this server is handling on it. Inside
// one, joining a session's threads could wait on the very thread that waits,
// so stops and final releases are handed to a thread of their own.
class DeliveryScope {
 public:
  DeliveryScope();
  ~DeliveryScope();
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
  static bool Active();
};

class Session {
 public:
  static constexpr uint32_t kDefaultRequestTimeoutMs = 30000;

  explicit Session(CFeed* owner);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t GetHandle() const { return handle_; }
  CFeed* GetOwner() const { return owner_; }
  // The login texts live only until the login request is built from them.
  void SetLoginTexts(const std::wstring& userId, const std::wstring& password);
  void ClearLoginTexts();
  const std::wstring& GetLoginUserId() const { return loginUserId_; }
  const std::wstring& GetLoginPassword() const { return loginPassword_; }
  const std::wstring& GetAPIUserId() const { return apiUserId_; }
  void SetAPIUserId(const std::wstring& text) { apiUserId_ = text; }
  const std::wstring& GetPrimaryHost() const { return primaryHost_; }
  void SetPrimaryHost(const std::wstring& text) { primaryHost_ = text; }
  const std::wstring& GetBackupHost() const { return backupHost_; }
  void SetBackupHost(const std::wstring& text) { backupHost_ = text; }
  uint32_t GetServerPort() const { return serverPort_; }
  void SetServerPort(uint32_t port) { serverPort_ = port; }
  uint32_t GetRequestTimeout() const { return requestTimeoutMs_; }
  void SetRequestTimeout(uint32_t ms) { requestTimeoutMs_ = ms; }
  int32_t GetStatus() const { return status_.load(); }

  Requestor* GetRequestor() const { return requestor_; }
  Streamer* GetStreamer() const { return streamer_; }

  bool IsConnected() const { return status_.load() == QVSessionStatusConnected; }
  bool IsConfigured() const;
  bool Start();
  void Stop();

  // Whether any Session of the process exists.
  static bool AnySessionExists();
  static void OnSessionStatus(uint64_t handle, QVSessionStatusType status);

  // Tests only: runs on the restarting thread when a start replaces the
  // client-library session, once the old one is destroyed and before the
  // new one's objects exist. Empty otherwise; set while no start runs.
  static void SetRenewHook(std::function<void()> hook);

 private:
  // Waits for a stop handed to a thread of its own.
  void JoinStopThread();
  // A new client-library session with new Requestor and Streamer in place of
  // the current ones.
  void Renew();

  uint64_t handle_;
  std::wstring loginUserId_;
  std::wstring loginPassword_;
  std::wstring apiUserId_;
  std::wstring primaryHost_;
  std::wstring backupHost_;
  uint32_t serverPort_ = 0;
  uint32_t requestTimeoutMs_ = kDefaultRequestTimeoutMs;
  std::atomic<int32_t> status_{QVSessionStatusDisconnected};
  CFeed* owner_;
  Requestor* requestor_ = nullptr;
  Streamer* streamer_ = nullptr;
  std::thread stopThread_;
};

// Overwrites a text's characters before it is let go.
void WipeText(std::wstring& text);

}  // namespace qvcom

#endif  // QUORVEL_FEED_SESSION_H
