// The time-zone change: the request (message 58) and its answer (59), whose
// time-zone block becomes the callback's record and whose name, when it has
// one, becomes the session's time-zone name for every later login.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/ApiState.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/TimeZoneBlock.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr uint32_t kTimezoneChangeRequestType = 58;
constexpr uint32_t kNameBytes = 50;
constexpr uint32_t kRequestSize = 8 + kNameBytes;
constexpr uint32_t kAnswerSize = 8 + kTimeZoneBlockSize;

static_assert(kAnswerSize == 85, "the answer is the request id and the time-zone block");

}  // namespace

}  // namespace qvlib

uint64_t QVCreateTimezoneChangeRequest(uint64_t sessionHandle, const char* timeZoneName,
                                       QVTimezoneChangeResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  uint8_t body[kRequestSize] = {};
  const uint64_t id = session->NextRequestId();
  StoreU64(body, id);
  if (timeZoneName != nullptr) {
    // Not terminated when the name fills the field.
    size_t n = 0;
    while (n < kNameBytes && timeZoneName[n] != 0) ++n;
    std::memcpy(body + 8, timeZoneName, n);
  }
  session->GetRequests()->Add(id, Request(kTimezoneChangeRequestType, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

void ServerConnection::HandleTimezoneChangeResponse(const uint8_t* body, uint32_t length) {
  struct Zone {
    _QVTIMEZONE block;
    std::string newName;
  };
  // The session's name reads the block with or without a callback; an
  // answer to no waiting request of this family changes nothing, the name
  // included.
  struct Family : AnswerFamily<QVTimezoneChangeResponseCallback, Zone> {
    explicit Family(Session* session) : session(session) {}
    bool Decode(const uint8_t* body, uint32_t length, Zone& zone) {
      if (length < kAnswerSize) return false;
      DecodeTimeZoneBlock(body + 8, zone.block);
      const char* name = reinterpret_cast<const char*>(zone.block.name);
      // Taken before the callback, which may write to the record it is given.
      zone.newName.assign(name, std::find(name, name + sizeof zone.block.name, '\0'));
      return true;
    }
    void CallBack(Callback callback, uint64_t id, Zone& zone) {
      callback(HandleFromSession(session), id, &zone.block);
    }
    // After the callback: a login built inside it still carries the old name.
    void Closed(Zone& zone) {
      if (!zone.newName.empty()) session->SetTimeZone(zone.newName);
    }
    Session* session;
  } family(session_);
  HandleAnswer<AnswerHead::Needed>(session_->GetRequests(), kTimezoneChangeRequestType + 1, body,
                                   length, family);
}
