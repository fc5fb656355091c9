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

// What an established connection starts afresh, before its status is
// reported: the request table is emptied, and the book indexes and running
// values, which belong to the connection that made them, are dropped.
QV_INTERNAL void ResetForNewConnection(Session* session);

}  // namespace qvlib

#endif  // QV_SESSION_H
