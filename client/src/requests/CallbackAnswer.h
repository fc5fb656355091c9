// The one path of every answer to a request: find the request the answer
// names, decode the body for it, call the request's response callback and
// close the request. Each family supplies its decoder, its callback and the
// type of that callback; the rule is kept here, once, so that no family
// drifts from it.
#ifndef QV_CALLBACK_ANSWER_H
#define QV_CALLBACK_ANSWER_H

#include <cstdint>

#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/WireFormat.h"

namespace qvlib {

// Every answer starts with the id of its request.
constexpr uint32_t kAnswerIdSize = 8;

// Who reads an answer's body.
enum class AnswerHead {
  // Only the response callback: a request without one is closed at once,
  // without reading anything of the body past the id, however short it is.
  ForCallback,
  // The library's own work too (the key switch, the subscription counts,
  // the session's time zone): the body is decoded with or without a
  // callback, and one too short for its head is always dropped.
  Needed,
  // As Needed, and that work is also done for an answer whose request is
  // gone (timed out or closed) but not for another family's request.
  NeededWhenGone,
};

// The base of a family's answer, as HandleAnswer uses it. A family derives
// from it and defines:
//   bool Decode(const uint8_t* body, uint32_t length, Answer& answer);
//     false for a body too short or malformed: it is dropped and its
//     request left to its time-out;
//   void CallBack(Fn callback, uint64_t id, Answer& answer);
//     called only with the request's own callback, never a null one;
// and, for a family whose head is needed, may hide Use and Closed.
template <typename Fn, typename AnswerType>
struct AnswerFamily {
  using Callback = Fn;
  using Answer = AnswerType;

  // The library's own work with a decoded answer, before the callback;
  // waiting is false for an answer whose request is gone. False when the
  // answer goes no further: no callback, only the close.
  bool Use(uint64_t /*id*/, bool /*waiting*/, Answer& /*answer*/) { return true; }
  // Once the request is closed.
  void Closed(Answer& /*answer*/) {}
};

// The answer of a family that reads its records in place: the body as it
// came, once it holds the family's fixed part.
struct AnswerBody {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;

  bool Take(const uint8_t* body, uint32_t size, uint32_t fixedSize) {
    if (size < fixedSize) return false;
    bytes = body;
    length = size;
    return true;
  }
};

// Handles an answer of message type answerType for its family. An answer
// of type N answers a request of type N - 1 only: under another family's
// request it is dropped and that request is left alone. The answer (the
// family's decoded form) is made only once the body is to be read.
template <AnswerHead head = AnswerHead::ForCallback, typename Family>
void HandleAnswer(Requests* requests, uint16_t answerType, const uint8_t* body, uint32_t length,
                  Family& family) {
  using Fn = typename Family::Callback;
  if (body == nullptr || length < kAnswerIdSize) return;
  const uint64_t id = LoadU64(body);
  Request::Callback stored = nullptr;
  const Requests::Answered found = requests->FindAnswered(answerType, id, stored);
  if (found == Requests::Answered::OtherType) return;
  if (found == Requests::Answered::Missing && head != AnswerHead::NeededWhenGone) return;
  const bool waiting = found == Requests::Answered::Found;
  // The builder stored a callback of this family's type under a request of
  // this type, which the lookup has checked: this is its own type again.
  const Fn callback = reinterpret_cast<Fn>(stored);
  if (callback == nullptr && head == AnswerHead::ForCallback) {
    requests->Close(id);
    return;
  }
  typename Family::Answer answer;
  if (!family.Decode(body, length, answer)) return;
  if (family.Use(id, waiting, answer) && callback != nullptr) family.CallBack(callback, id, answer);
  // A request that is gone stays so: under its id the table may hold a
  // request of another family, dropped by a reconnection, that only its
  // time-out may report.
  if (waiting) requests->Close(id);
  family.Closed(answer);
}

}  // namespace qvlib

#endif  // QV_CALLBACK_ANSWER_H
