// What the library keeps beside the exported Session class. The session
// handle of the API is a 64-bit number handed out once per Session, never an
// address: every export looks it up among the live sessions, so a destroyed
// or made-up handle is refused instead of being followed.
#ifndef QV_SESSION_H
#define QV_SESSION_H

#include <cstdint>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"
#include "core/SessionTiming.h"

namespace qvlib {
class SessionKeys;

// What the library reaches of a session beyond the members its exported
// declaration shows; a friend of the class, so none of it is exported.
struct QV_INTERNAL SessionAccess {
  // A session whose threads run by the periods and the clock given (tests);
  // the exported constructor gives the defaults.
  static Session* Create(uint32_t timeout, const SessionTiming& timing);
  static const SessionTiming& GetTiming(const Session& session);
  // True while the key in force is the session's own, put there on the
  // present connection by the answer to the last login built or written:
  // only then may a request other than the login go out enciphered.
  static bool OwnKeyInForce(const Session& session);
  static bool IsOwnKey(const SessionKey& key);
  // The keys and the rule of which one a frame is enciphered with.
  static SessionKeys& Keys(Session& session);
  // True when the calling thread is one of this session's own threads, or is
  // inside the delivery of one of its events: there it must not wait for the
  // session's threads.
  static bool CallerIsInsideSession(const Session& session);
  // The handle the API knows this session by.
  static uint64_t GetHandle(const Session& session);
  // Starts the destruction: from here the handle is refused to every export
  // but the one that hands in the session's own events, so that the last
  // events of its stop still reach the application. False when a
  // destruction has already begun.
  static bool BeginClose(Session& session);
  // Refuses every later lookup of the handle.
  static void CloseHandle(Session& session);
  // Waits until no export is inside a call on this session any more.
  static void WaitForCalls(Session& session);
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
inline uint64_t HandleFromSession(const Session* session) {
  return SessionAccess::GetHandle(*session);
}
// How many sessions exist (constructed and not yet destroyed).
QV_INTERNAL size_t LiveSessionCount();
// A TCP port is 16 bits: a larger number would be cut to its low 16 bits
// and name another port, so a start with one is refused.
inline bool IsServerPort(uint32_t port) { return port <= 0xFFFF; }

// What an established connection starts afresh, before its status is
// reported: the request table is emptied, and the book indexes and running
// values, which belong to the connection that made them, are dropped.
QV_INTERNAL void ResetForNewConnection(Session* session);

}  // namespace qvlib

#endif  // QV_SESSION_H
