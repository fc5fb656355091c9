// A session's keys, and which of them a frame may be enciphered with.
//
// The service reads a login under the built-in initial key only, and once a
// login succeeds it reads every later enciphered frame of that connection
// under the key that login offered, until it reads the next login. The
// library follows it:
// - a login always goes out under the initial key;
// - of the logins built and written, the last one counts: its successful
//   answer puts its offered key in force. The answer to an earlier login
//   puts none (the service has read, or will read, the later one next), and
//   the initial key stays until the last login is answered;
// - every other enciphered request goes out only under a key put in force
//   that way on the connection it is written to: not once a login has been
//   built or written since, and not on a new connection before a login on it
//   has succeeded.
// Frames from the service are deciphered with the key in force, whichever
// it is.
#ifndef QV_SESSION_KEYS_H
#define QV_SESSION_KEYS_H

#include <cstddef>
#include <cstdint>

#include "QuorvelServerAPI.h"
#include "base/AnnotatedMutex.h"
#include "base/QvInternal.h"

namespace qvlib {

class QV_INTERNAL SessionKeys {
 public:
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;

  // The key in force; empty before the first login is built.
  SessionKey Key() const;
  // The key the last login built offers.
  SessionKey Pending() const;
  void SetPending(const uint8_t* key, size_t size);
  // Puts a key in force as the session's own on the present connection
  // (unless it is empty or the initial key), whatever login is under way.
  void Set(const uint8_t* key, size_t size);
  // The initial key in force, no key pending, and no login whose answer
  // counts.
  void Reset();

  // A login was built: the initial key is in force from now, its offered
  // key is pending, and only its answer counts.
  void BeginLogin(uint64_t loginId, const uint8_t* offered, size_t size);
  // The key a login is written under, called by the writer of the frame
  // while it keeps other frames off the stream: the initial key. A login
  // other than the one that counts becomes that one, since the service reads
  // it after the other, and the initial key is in force again.
  SessionKey ForLogin(uint64_t loginId);
  // The successful answer to a login: puts its offered key in force when it
  // is still the login that counts. False (nothing changed) otherwise.
  bool Install(uint64_t loginId, const uint8_t* key, size_t size);
  // A new connection: what was agreed on the previous one is not used on it.
  void NewConnection();

  // The key every other enciphered request is written under; false while
  // there is none to use.
  bool ForRequest(SessionKey& out) const;
  bool Usable() const;

 private:
  mutable AnnotatedMutex mutex_;
  SessionKey key_ QV_GUARDED_BY(mutex_);
  SessionKey pending_ QV_GUARDED_BY(mutex_);
  uint64_t countingLogin_ QV_GUARDED_BY(mutex_) = 0;  // 0: none
  // The key in force was put there on the present connection by the answer
  // to the login that counts (or by Set).
  bool usable_ QV_GUARDED_BY(mutex_) = false;
};

}  // namespace qvlib

#endif  // QV_SESSION_KEYS_H
