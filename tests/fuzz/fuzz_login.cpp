// Feeds arbitrary bytes to the login-answer handler as message bodies. The
// first byte chooses whether the answer names a login request that is
// waiting for it, and whether that request has a callback; the rest is the
// body, copied to a buffer of its exact size so that a read past it shows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/Requests.h"

using namespace qvlib;

namespace {

void OnLogin(uint64_t, uint64_t, _QVLOGIN_RESPONSE* response) {
  volatile uint32_t sum = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(response);
  for (size_t i = 0; i < sizeof *response; ++i) sum = sum + p[i];
}
void OnTime(_QVTIME*) {}

struct Fixture {
  Fixture() {
    QVInitAPI();
    session = SessionAccess::Create(30000, SessionTiming::Defaults());
    session->SetServerTimeUpdateCallback(&OnTime);
    handle = HandleFromSession(session);
  }
  Session* session;
  uint64_t handle;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> body(data + 1, data + size);
  const uint64_t id = QVCreateLoginRequest(fixture.handle, u"user", u"password",
                                           (mode & 2) != 0 ? &OnLogin : nullptr);
  if ((mode & 1) != 0 && body.size() >= 8) {
    for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(id >> (8 * i));
  }
  fixture.session->GetServerConnection()->HandleLoginResponse(body.empty() ? nullptr : body.data(),
                                                              static_cast<uint32_t>(body.size()));
  fixture.session->GetRequests()->Close(id);
  return 0;
}
