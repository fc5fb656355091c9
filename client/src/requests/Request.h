// One outstanding request of a session: its encoded body, callbacks and
// time-out, from the builder that creates it until its answer, time-out or
// close.
#ifndef QV_REQUEST_H
#define QV_REQUEST_H

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QuorvelServerAPI.h"

namespace qvlib {

// A secret that belongs to the one request stored in the table (the key a
// login offers): a copy of the request does not carry it, and it is wiped
// when the request leaves the table, however it leaves.
class RequestSecret {
 public:
  static constexpr size_t kMaxSize = 16;
  RequestSecret() = default;
  RequestSecret(const RequestSecret&) {}
  RequestSecret& operator=(const RequestSecret&) { return *this; }
  ~RequestSecret() { Wipe(); }

  void Set(const uint8_t* data, size_t size) {
    Wipe();
    size_ = static_cast<uint8_t>(size < kMaxSize ? size : kMaxSize);
    std::memcpy(bytes_.data(), data, size_);
  }
  // Copies the secret out and wipes it; false when there is none.
  bool Take(uint8_t* out, size_t size) {
    if (size_ == 0 || size != size_) return false;
    std::memcpy(out, bytes_.data(), size_);
    Wipe();
    return true;
  }

 private:
  void Wipe() {
    volatile uint8_t* p = bytes_.data();
    for (size_t i = 0; i < kMaxSize; ++i) p[i] = 0;
    size_ = 0;
  }

  std::array<uint8_t, kMaxSize> bytes_{};
  uint8_t size_ = 0;
};

class Request {
 public:
  // Any response callback type, stored as an opaque function pointer.
  typedef void (*Callback)();

  Request() = default;
  Request(uint32_t messageType, uint64_t requestId, const uint8_t* body, size_t bodyLength,
          Callback callback, bool encrypt)
      : messageType_(messageType),
        encrypt_(encrypt),
        requestId_(requestId),
        body_(body, body + bodyLength),
        callbacks_{callback} {}

  template <typename Fn>
  static Callback AsCallback(Fn fn) {
    return reinterpret_cast<Callback>(fn);
  }

  uint32_t GetMessageType() const { return messageType_; }
  uint64_t GetRequestId() const { return requestId_; }
  bool IsEncrypted() const { return encrypt_; }
  const std::vector<uint8_t>& GetBody() const { return body_; }
  bool IsQueued() const { return held_; }
  void SetQueued(bool held) { held_ = held; }
  bool IsCounted() const { return counted_; }
  void SetCounted(bool counted) { counted_ = counted; }
  uint32_t GetTimeout() const { return timeoutMs_; }
  int64_t GetSendTime() const { return sendTime_; }
  bool HasSendTime() const { return stamped_; }
  QVRequestTimeoutCallback GetTimeoutCallback() const { return timeoutCallback_; }
  Callback GetCallback(size_t position) const {
    return position < callbacks_.size() ? callbacks_[position] : nullptr;
  }

  // A request whose loss must be reported (an order and its changes): a
  // reconnection that empties the table leaves it there, dropped, only to
  // have its time-out callback called at once. A dropped request is never
  // written again.
  bool IsReportedWhenDropped() const { return reportWhenDropped_; }
  void SetReportedWhenDropped(bool report) { reportWhenDropped_ = report; }
  bool IsDropped() const { return dropped_; }
  void MarkDropped() {
    dropped_ = true;
    held_ = false;
    counted_ = false;
  }

  void StampSendTime(int64_t nowSeconds) {
    sendTime_ = nowSeconds;
    stamped_ = true;
  }
  RequestSecret& Secret() { return secret_; }
  void SetTimeout(uint32_t timeoutMs, QVRequestTimeoutCallback callback, int64_t nowSeconds) {
    timeoutMs_ = timeoutMs;
    timeoutCallback_ = callback;
    StampSendTime(nowSeconds);
  }
  // Takes back what a send did to the request: held flag, time-out, its
  // callback and the send time as they were in the copy.
  void RestoreSendState(const Request& before) {
    held_ = before.held_;
    timeoutMs_ = before.timeoutMs_;
    timeoutCallback_ = before.timeoutCallback_;
    sendTime_ = before.sendTime_;
    stamped_ = before.stamped_;
  }

 private:
  uint32_t messageType_ = 0;
  bool encrypt_ = false;
  bool held_ = false;
  bool counted_ = false;  // holds one of its type's in-flight slots
  bool reportWhenDropped_ = false;
  bool dropped_ = false;
  uint64_t requestId_ = 0;
  std::vector<uint8_t> body_;
  std::vector<Callback> callbacks_;
  QVRequestTimeoutCallback timeoutCallback_ = nullptr;
  uint32_t timeoutMs_ = 0;
  int64_t sendTime_ = 0;  // seconds of the session clock
  bool stamped_ = false;
  RequestSecret secret_;
};

}  // namespace qvlib

#endif  // QV_REQUEST_H
