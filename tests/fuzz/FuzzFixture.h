// What the fuzz targets that call one answer handler per input share: a
// session made once per process, an input read as a selector byte and one
// body, and a request of the body's id waiting in the table for the answer.
#ifndef QV_FUZZ_FIXTURE_H
#define QV_FUZZ_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Request.h"
#include "requests/Requests.h"

namespace qvfuzz {

inline volatile uint64_t g_sink = 0;

// Reads every byte it is given into a sink the optimiser cannot drop, so
// that a count or length beyond the decoded data, or an unset byte, shows
// under the sanitizers.
inline void Touch(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += b[i];
  g_sink = g_sink + sum;
}

// The API and one session that never connects: the targets call the
// handlers of its connection directly, as the network thread would. It
// lives as long as the process (libFuzzer does not return from its loop).
struct SessionFixture {
  SessionFixture() {
    QVInitAPI();
    session = qvlib::SessionAccess::Create(30000, qvlib::SessionTiming::Defaults());
  }
  Session* session;
};

// One input of a single-body target: the first byte picks the handler (its
// top bit set: the waiting request has no response callback), the rest is
// the body, copied to a buffer of exactly its size so that a read past it
// shows. The input must not be empty.
class SingleBody {
 public:
  SingleBody(const uint8_t* data, size_t size) : selector_(data[0]), body_(data + 1, data + size) {}

  uint8_t selector() const { return selector_; }
  bool withCallback() const { return (selector_ & 0x80) == 0; }
  const uint8_t* data() const { return body_.empty() ? nullptr : body_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(body_.size()); }

  // Leaves a request of the type waiting under the body's id (its first 8
  // bytes), when the body is long enough to carry one; the target resets
  // the table after the handler has run.
  void AddRequest(qvlib::Requests* requests, uint32_t type, qvlib::Request::Callback callback,
                  bool encrypt = false) const {
    if (body_.size() < 8) return;
    uint64_t id = 0;
    std::memcpy(&id, body_.data(), sizeof id);
    requests->Add(id, qvlib::Request(type, id, nullptr, 0, callback, encrypt));
  }

 private:
  uint8_t selector_;
  std::vector<uint8_t> body_;
};

}  // namespace qvfuzz

#endif  // QV_FUZZ_FIXTURE_H
