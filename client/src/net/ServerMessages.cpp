// Handlers of the messages the service pushes about the session itself:
// counted messages, server time and administrative messages. The disconnect
// notice lives with the connection.
#include <cstring>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {
constexpr uint32_t kAdminWideUnits = 2000;
constexpr uint32_t kAdminWideBytes = kAdminWideUnits * 2;
constexpr uint32_t kAdminTextBytes = 500;
constexpr uint32_t kAdminMessageSize = kAdminWideBytes + kAdminTextBytes + 1;
}  // namespace

}  // namespace qvlib

void ServerConnection::HandleCountedMessage(const uint8_t*, uint32_t) {
  ServerConnectionAccess::CountReceivedMessage(*this, 2);
}

void ServerConnection::HandleServerTime(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length < 8) return;
  _QVTIME time = Helpers::EpochMicrosToQVTime(LoadU64(body));
  if (QVServerTimeUpdateCallback cb = session_->GetServerTimeUpdateCallback()) cb(&time);
}

void ServerConnection::HandleAdminMessage(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length < kAdminMessageSize) return;
  QVAdminMessageCallback cb = session_->GetAdminMessageCallback();
  if (cb == nullptr) return;
  // The wide text may stand at any address in the body: copy its units out.
  QVWCHAR units[kAdminWideUnits];
  for (uint32_t i = 0; i < kAdminWideUnits; ++i) {
    units[i] = static_cast<QVWCHAR>(LoadU16(body + 2 * i));
  }
  QVWSTRING text;
  Helpers::Uint16ToString(units, kAdminWideUnits, text);
  // The 8-bit text is ended here even when it fills its field.
  char text8[kAdminTextBytes + 1];
  std::memcpy(text8, body + kAdminWideBytes, kAdminTextBytes);
  text8[kAdminTextBytes] = '\0';
  const bool flag = body[kAdminWideBytes + kAdminTextBytes] != 0;
  cb(text.c_str(), text8, flag);
}
