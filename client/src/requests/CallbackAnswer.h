// The first step of the answer handlers whose records feed nothing but the
// request's response callback.
#ifndef QV_CALLBACK_ANSWER_H
#define QV_CALLBACK_ANSWER_H

#include <cstdint>

#include "requests/Requests.h"

namespace qvlib {

// Finds the waiting request that an answer names. True when it has a
// response callback: the handler goes on to read the body for it, and drops
// a body too short for its head (the request is then left to its time-out).
// A request without a callback is closed here, without reading anything of
// the body past the id: nothing would use it, however short it is.
template <typename Fn>
bool FindAnswerForCallback(Requests* requests, uint16_t answerType, uint64_t requestId,
                           Fn& callback) {
  if (requests->FindAnswered(answerType, requestId, callback) != Requests::Answered::Found) {
    return false;
  }
  if (callback != nullptr) return true;
  requests->Close(requestId);
  return false;
}

}  // namespace qvlib

#endif  // QV_CALLBACK_ANSWER_H
