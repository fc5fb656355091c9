// The automation server's own session: the connection settings and login
// texts of one Feed object and the client-library session they are for.
// The process-wide map from session handle to Session lets the client
// library's status callback, which carries only the handle, find its object,
// and tells whether any session exists.
#ifndef QUORVEL_FEED_SESSION_H
#define QUORVEL_FEED_SESSION_H

#include <atomic>
#include <cstdint>
#include <string>

#include "QuorvelServerAPI.h"

namespace qvcom {

class CFeed;

class Session {
 public:
  static constexpr uint32_t kDefaultRequestTimeoutMs = 30000;

  explicit Session(CFeed* owner);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t GetHandle() const { return handle_; }
  const std::wstring& GetLoginUserId() const { return loginUserId_; }
  void SetLoginUserId(const std::wstring& text) { loginUserId_ = text; }
  const std::wstring& GetLoginPassword() const { return loginPassword_; }
  void SetLoginPassword(const std::wstring& text) { loginPassword_ = text; }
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

  bool IsConnected() const { return status_.load() == QVSessionStatusConnected; }
  bool IsConfigured() const;
  void Stop();

  // Whether any Session of the process exists.
  static bool AnySessionExists();

 private:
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
};

}  // namespace qvcom

#endif  // QUORVEL_FEED_SESSION_H
