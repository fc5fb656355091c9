// One session: its request table, connection, subscriptions, stream queue,
// callbacks, keys and time-zone name. The session handle of the API is a
// 64-bit number handed out once per Session, never an address: every export
// looks it up among the live sessions, so a destroyed or made-up handle is
// refused instead of being followed.
#ifndef QV_SESSION_H
#define QV_SESSION_H

#include <array>
#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "QuorvelServerAPI.h"
#include "QvInternal.h"
#include "SessionTiming.h"

class Requests;
class StreamQueue;
class StreamSubscriptions;
class BookSubscriptions;
class AlertsSubscriptions;

// A cipher key held by value: up to 56 bytes, the longest key the cipher takes.
struct SessionKey {
  uint8_t size = 0;
  std::array<uint8_t, 56> bytes{};
  bool empty() const { return size == 0; }
  const uint8_t* data() const { return bytes.data(); }
};

class QV_API Session final {
 public:
  explicit Session(uint32_t timeout = 30000);
  Session(uint32_t timeout, const SessionTiming& timing);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual ServerConnection* GetServerConnection();

  uint64_t NextRequestId();
  Requests* GetRequests() { return requests_; }
  BookSubscriptions* GetBookSubscriptions() { return bookSubscriptions_; }
  StreamSubscriptions* GetStreamSubscriptions() { return streamSubscriptions_; }
  StreamQueue* GetStreamQueue() { return streamQueue_; }
  AlertsSubscriptions* GetAlertsSubscriptions() { return alertsSubscriptions_; }
  const SessionTiming& GetTiming() const { return timing_; }

  uint32_t GetTimeout() const { return timeout_; }
  uint32_t GetInFlightLimit() const { return inFlightLimit_.load(); }
  void GetAPIUserId(uint8_t out[16]) const;
  uint8_t GetLoginFlags() const { return loginFlags_.load(); }
  bool UsesStreamQueue() const { return useStreamQueue_.load(); }

  void SetWindow(HWND window) { window_.store(window); }
  HWND GetWindow() const { return window_.load(); }
  void SetWindowMessage(uint32_t message) { windowMessage_.store(message); }
  uint32_t GetWindowMessage() const { return windowMessage_.load(); }

  QVSessionStatusCallback GetStatusCallback() const { return statusCallback_.load(); }
  void SetStreamUpdateCallback(QVStreamUpdateCallback cb) { streamUpdateCallback_.store(cb); }
  QVStreamUpdateCallback GetStreamUpdateCallback() const { return streamUpdateCallback_.load(); }
  void SetServerTimeUpdateCallback(QVServerTimeUpdateCallback cb) { serverTimeCallback_.store(cb); }
  QVServerTimeUpdateCallback GetServerTimeUpdateCallback() const {
    return serverTimeCallback_.load();
  }
  void SetAdminMessageCallback(QVAdminMessageCallback cb) { adminMessageCallback_.store(cb); }
  QVAdminMessageCallback GetAdminMessageCallback() const { return adminMessageCallback_.load(); }
  void SetTradeExecutionCallback(QVTradeExecutionCallback cb) { tradeExecutionCallback_.store(cb); }
  QVTradeExecutionCallback GetTradeExecutionCallback() const {
    return tradeExecutionCallback_.load();
  }
  void SetAlertUpdateCallback(QVAlertUpdateCallback cb) { alertUpdateCallback_.store(cb); }
  QVAlertUpdateCallback GetAlertUpdateCallback() const { return alertUpdateCallback_.load(); }

  // Keys: always read and replaced whole, under the key lock.
  SessionKey GetKey() const;
  void SetKey(const uint8_t* key, size_t size);
  SessionKey GetPendingKey() const;
  void SetPendingKey(const uint8_t* key, size_t size);
  // Session key := the initial key; pending key := empty.
  void ResetKey();
  // True while the key in force is the session's own, not the built-in
  // initial key (nor no key at all): only then may a request other than the
  // login go out enciphered.
  bool OwnKeyInForce() const { return IsOwnKey(GetKey()); }
  static bool IsOwnKey(const SessionKey& key);

  std::string GetTimeZone() const;
  void SetTimeZone(const std::string& name);

  void SetUserId(const _QVGUID* id);

  bool Init(const char* primaryHost, const char* backupHost, uint32_t port, const char* timeZone,
            QVSessionStatusCallback statusCallback, bool useStreamQueue);
  void Shutdown();

  // True when the calling thread is one of this session's own threads, or is
  // inside the delivery of one of its events: there it must not wait for the
  // session's threads.
  bool CallerIsInsideSession() const;

  // The handle the API knows this session by.
  uint64_t GetHandle() const { return handle_; }
  // Starts the destruction: from here the handle is refused to every export
  // but the one that hands in the session's own events, so that the last
  // events of its stop still reach the application. False when a
  // destruction has already begun.
  bool BeginClose();
  // Refuses every later lookup of the handle.
  void CloseHandle();
  // Waits until no export is inside a call on this session any more.
  void WaitForCalls();

 private:
  uint64_t handle_ = 0;
  std::atomic<uint64_t> nextRequestId_{1};
  std::atomic<uint32_t> inFlightLimit_{2};
  uint32_t timeout_;
  SessionTiming timing_;

  mutable boost::mutex idMutex_;
  _QVGUID apiUserId_{};
  std::atomic<uint8_t> loginFlags_{0};
  std::atomic<bool> useStreamQueue_{false};

  BookSubscriptions* bookSubscriptions_ = nullptr;
  Requests* requests_ = nullptr;
  ServerConnection* connection_ = nullptr;
  StreamQueue* streamQueue_ = nullptr;
  StreamSubscriptions* streamSubscriptions_ = nullptr;
  AlertsSubscriptions* alertsSubscriptions_ = nullptr;

  std::atomic<HWND> window_{nullptr};
  std::atomic<uint32_t> windowMessage_{0};

  std::atomic<QVServerTimeUpdateCallback> serverTimeCallback_{nullptr};
  std::atomic<QVSessionStatusCallback> statusCallback_{nullptr};
  std::atomic<QVStreamUpdateCallback> streamUpdateCallback_{nullptr};
  std::atomic<QVTradeExecutionCallback> tradeExecutionCallback_{nullptr};
  std::atomic<QVAdminMessageCallback> adminMessageCallback_{nullptr};
  std::atomic<QVAlertUpdateCallback> alertUpdateCallback_{nullptr};

  mutable boost::mutex keyMutex_;
  SessionKey key_;
  SessionKey pendingKey_;
  std::string timeZone_;
};

// Marks the calling thread as delivering an event of a session for as long
// as it lives.
class SessionDeliveryScope {
 public:
  explicit SessionDeliveryScope(const Session* session);
  ~SessionDeliveryScope();
  SessionDeliveryScope(const SessionDeliveryScope&) = delete;
  SessionDeliveryScope& operator=(const SessionDeliveryScope&) = delete;
  static bool IsDelivering(const Session* session);
  // True while the calling thread delivers an event of any session.
  static bool IsDeliveringAny();
  // The session whose event the calling thread delivers now (the innermost);
  // null outside any delivery.
  static const Session* Current();

 private:
  const Session* session_;
  const SessionDeliveryScope* previous_;
};

// An export's hold on the session of a handle: while it lives the session is
// not freed. Empty when the handle is not that of a live session (never
// handed out, destroyed, or being destroyed).
class QV_INTERNAL SessionCall {
 public:
  // forEvent: the call hands in an event of the session, which is let
  // through while the session is being stopped for its destruction.
  explicit SessionCall(uint64_t handle, bool forEvent = false);
  ~SessionCall();
  SessionCall(const SessionCall&) = delete;
  SessionCall& operator=(const SessionCall&) = delete;
  explicit operator bool() const { return session_ != nullptr; }
  Session* get() const { return session_; }
  Session* operator->() const { return session_; }

 private:
  Session* session_;
};

// The live session of a handle, null for any other value; without a hold,
// so only for code that knows the session stays alive (its own threads,
// tests).
QV_INTERNAL Session* SessionFromHandle(uint64_t handle);
inline uint64_t HandleFromSession(const Session* session) { return session->GetHandle(); }
// How many sessions exist (constructed and not yet destroyed).
QV_INTERNAL size_t LiveSessionCount();

#endif  // QV_SESSION_H
