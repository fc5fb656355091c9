// A session's request table: every request from its builder until its
// answer, time-out or close; the per-type in-flight limit with the requests
// it holds back; the send thread that writes them later and the time-out
// thread.
#ifndef QV_REQUESTS_H
#define QV_REQUESTS_H

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <map>
#include <thread>

#include "base/AnnotatedMutex.h"
#include "base/QvInternal.h"
#include "net/ServerConnection.h"
#include "requests/Request.h"

class Session;

namespace qvlib {

class QV_INTERNAL Requests {
 public:
  enum class Slot { Missing, Held, AlreadyCounted, Acquired };

  explicit Requests(Session* session);
  ~Requests();
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // What an answer finds under its request id.
  enum class Answered { Missing, OtherType, Found };

  bool Add(uint64_t requestId, const Request& request);
  // Adds the request with a secret that only the stored request holds.
  bool AddWithSecret(uint64_t requestId, const Request& request, const uint8_t* secret,
                     size_t size);
  // Moves the secret of a stored request out; false when the request or its
  // secret is gone.
  bool TakeSecret(uint64_t requestId, uint8_t* out, size_t size);
  bool Get(uint64_t requestId, Request& out);
  // The lookup of every answer handler. An answer of message type N answers
  // a request of type N - 1 only: under an id of another family's request it
  // finds OtherType, and the handler drops the message and leaves that
  // request alone. Copies out the first response callback only; the one
  // answer path (requests/CallbackAnswer.h) gives it back its family's type.
  Answered FindAnswered(uint16_t answerType, uint64_t requestId, Request::Callback& callback);
  bool SetTimeout(uint64_t requestId, uint32_t timeoutMs, QVRequestTimeoutCallback callback);
  // Lets the request through under its type's limit, or holds it. A request
  // that already holds a slot keeps it and is not counted again.
  Slot AcquireSlot(uint64_t requestId);
  void ReleaseSlot(uint64_t requestId);
  // A request let through whose write the connection refused for want of a
  // key: it gives its slot back and waits, held, for the send thread.
  void HoldAgain(uint64_t requestId);
  // The same refusal met by QVSendRequest: the slot goes back and the
  // request is as it was before the send (before: its copy from then).
  void Unsend(uint64_t requestId, const Request& before);
  bool Close(uint64_t requestId);
  void Reset();

  // Held back or outstanding requests of a type, for tests and diagnostics.
  int32_t InFlightCount(uint32_t messageType);
  size_t Size();
  bool IsOwnThread() const;

  // Writes a request through the session's connection, outside the lock.
  ServerConnectionAccess::WriteResult Write(uint64_t requestId, uint32_t messageType,
                                            const std::vector<uint8_t>& body, bool encrypt);

 private:
  void SendQueueThread();
  void TimeoutThread();
  // Waits up to ms or until the table stops; false once it stops.
  bool Pause(uint32_t ms);
  void ReleaseSlotLocked(Request& request) QV_REQUIRES(mutex_);

  Session* session_;
  AnnotatedRecursiveMutex mutex_;
  std::map<uint64_t, Request> requests_ QV_GUARDED_BY(mutex_);
  std::map<uint32_t, int32_t> inFlight_ QV_GUARDED_BY(mutex_);

  std::atomic<bool> running_{true};
  AnnotatedMutex wakeMutex_;
  boost::condition_variable wake_;
  boost::thread sendThread_;
  boost::thread timeoutThread_;
  std::atomic<std::thread::id> sendThreadId_{};
  std::atomic<std::thread::id> timeoutThreadId_{};
};

}  // namespace qvlib

#endif  // QV_REQUESTS_H
