// Feeds arbitrary bodies to the time-zone change handler, with a request of
// the body's id in the table, touches the record the callback is given, and
// checks that the session's name is never longer than the answer's field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzFixture.h"
#include "QuorvelServerAPI.h"

using namespace qvlib;

namespace {

void OnZone(uint64_t, uint64_t, _QVTIMEZONE* record) { qvfuzz::Touch(record, sizeof *record); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qvfuzz::SessionFixture fixture;
  if (size == 0) return 0;
  const qvfuzz::SingleBody body(data, size);
  Requests* requests = fixture.session->GetRequests();
  body.AddRequest(requests, 58, body.withCallback() ? Request::AsCallback(&OnZone) : nullptr);
  fixture.session->SetTimeZone("start");
  fixture.session->GetServerConnection()->HandleTimezoneChangeResponse(body.data(), body.size());
  const std::string name = fixture.session->GetTimeZone();
  if (name.empty() || name.size() > 50 || name.find('\0') != std::string::npos) std::abort();
  requests->Reset();
  return 0;
}
