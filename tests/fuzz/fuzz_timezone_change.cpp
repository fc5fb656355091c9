// Feeds arbitrary bodies to the time-zone change handler, with a request of
// the body's id in the table, touches the record the callback is given, and
// checks that the session's name is never longer than the answer's field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QuorvelServerAPI.h"
#include "Request.h"
#include "Requests.h"
#include "ServerConnection.h"
#include "Session.h"

namespace {

volatile uint64_t g_sink = 0;

void OnZone(uint64_t, uint64_t, _QVTIMEZONE* record) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(record);
  uint64_t sum = 0;
  for (size_t i = 0; i < sizeof *record; ++i) sum += b[i];
  g_sink = g_sink + sum;
}

struct Fixture {
  Fixture() {
    QVInitAPI();
    session = new Session(30000, SessionTiming::Defaults());
  }
  Session* session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const bool withCallback = (data[0] & 0x80) == 0;
  std::vector<uint8_t> body(data + 1, data + size);
  Requests* requests = fixture.session->GetRequests();
  if (body.size() >= 8) {
    uint64_t id = 0;
    std::memcpy(&id, body.data(), 8);
    requests->Add(id, Request(58, id, nullptr, 0,
                              withCallback ? Request::AsCallback(&OnZone) : nullptr, false));
  }
  fixture.session->SetTimeZone("start");
  fixture.session->GetServerConnection()->HandleTimezoneChangeResponse(
      body.empty() ? nullptr : body.data(), static_cast<uint32_t>(body.size()));
  const std::string name = fixture.session->GetTimeZone();
  if (name.empty() || name.size() > 50 || name.find('\0') != std::string::npos) std::abort();
  requests->Reset();
  return 0;
}
