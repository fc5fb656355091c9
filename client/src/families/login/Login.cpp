// The login: the request that offers the session key (message 1) and the
// answer that makes it the key of the session (message 2).
//
// Message 1 is a 554-byte record followed by a 64-byte credentials block;
// the whole body travels enciphered under the initial key. The record
// carries the request id, the API version, the user name, the length of the
// credentials block, the client identifier, a fresh user-id key in clear,
// the API user id enciphered under it, the login flags and the time-zone
// name. The credentials block is the enciphered payload of the password
// (20 UTF-16 units) and the offered session key, under a key made of the
// same 40 password bytes.
//
// Keys: each login request's offered key is stored with that request in the
// session's request table until its answer is handled, and wiped whenever the
// request leaves the table. Only the last login built or written counts (see
// SessionKeys.h): a successful answer to it puts its key in force, one to an
// earlier login leaves the initial key in force until the last one is
// answered, since the service reads the last login after the earlier. When the service
// reports success but the answer cannot be matched to a login request still waiting for it (it
// timed out, was closed, named an unknown id or could not be read), the service has switched to a
// key this session will not use: the connection is dropped, and both sides start again from the
// initial key on the next connection. Key and password buffers are wiped after use and never
// logged.
#include <qvbuild/BuildSecrets.h>

#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "core/SessionKeys.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "streams/AlertsSubscriptions.h"
#include "streams/StreamSubscriptions.h"
#include "wire/RandomValues.h"
#include "wire/TimeZoneBlock.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr uint32_t kLoginRequestType = 1;
constexpr uint32_t kLoginRecordSize = 554;
constexpr uint32_t kCredentialsSize = 64;
constexpr uint32_t kNameUnits = 20;
constexpr uint32_t kNameBytes = 2 * kNameUnits;  // also the password key's length
constexpr uint32_t kTimeZoneBytes = 50;
constexpr uint32_t kKeySize = 16;

// Offsets in the login record.
constexpr size_t kIdOffset = 0;
constexpr size_t kVersionOffset = 8;
constexpr size_t kUserNameOffset = 12;
constexpr size_t kCredentialsLengthOffset = 52;
constexpr size_t kClientIdOffset = 54;
constexpr size_t kUserIdKeyOffset = 70;
constexpr size_t kApiUserIdOffset = 86;
constexpr size_t kFlagsOffset = 102;
constexpr size_t kTimeZoneOffset = 103;

// The login answer: the bytes read and their offsets.
constexpr uint32_t kLoginResponseSize = 353;
constexpr size_t kResultOffset = 12;
constexpr size_t kServerTimeOffset = 13;
constexpr size_t kEntitlementsOffset = 21;
constexpr size_t kTimeZoneBlockOffset = 276;
constexpr uint8_t kLoginSuccess = 1;

static_assert(kTimeZoneBlockOffset + kTimeZoneBlockSize == kLoginResponseSize,
              "the time-zone block ends the login answer");

// Overwrites memory that held a key or password; the volatile writes are not
// optimised away.
void Wipe(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}
void Wipe(SessionKey& key) {
  Wipe(key.bytes.data(), key.bytes.size());
  key.size = 0;
}

// The first 20 units of a UTF-16 text as little-endian bytes, zero-filled
// after its end (no terminator when it has 20 units or more).
void PutNameUnits(uint8_t* out, const QVWCHAR* text) {
  for (uint32_t i = 0; i < kNameUnits && text[i] != 0; ++i) {
    StoreU16(out + 2 * i, static_cast<uint16_t>(text[i]));
  }
}

}  // namespace

}  // namespace qvlib

uint64_t QVCreateLoginRequest(uint64_t sessionHandle, const QVWCHAR* userName,
                              const QVWCHAR* password, QVLoginResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  if (userName == nullptr || password == nullptr) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;

  // Both random values first: when the source fails nothing has changed.
  _QVGUID offeredKey;
  _QVGUID userIdKey;
  if (!TryGenerateRandomGuid(offeredKey)) return 0;
  if (!TryGenerateRandomGuid(userIdKey)) {
    Wipe(offeredKey.bytes, sizeof offeredKey.bytes);
    return 0;
  }

  // From here on the initial key is in force, and this login is the one
  // whose answer counts.
  const uint64_t requestId = session->NextRequestId();
  SessionAccess::Keys(*session.get()).BeginLogin(requestId, offeredKey.bytes, kKeySize);

  uint8_t body[kLoginRecordSize + kCredentialsSize] = {};
  uint8_t* record = body;
  StoreU64(record + kIdOffset, requestId);
  StoreU32(record + kVersionOffset, QVGetAPIVersion());
  const std::string timeZone = session->GetTimeZone();
  std::memcpy(record + kTimeZoneOffset, timeZone.data(),
              timeZone.size() < kTimeZoneBytes ? timeZone.size() : kTimeZoneBytes);
  qvbuild::ClientId(record + kClientIdOffset);
  std::memcpy(record + kUserIdKeyOffset, userIdKey.bytes, kKeySize);
  uint8_t apiUserId[kKeySize];
  session->GetAPIUserId(apiUserId);
  Helpers::Encrypt(userIdKey.bytes, kKeySize, apiUserId, kKeySize, record + kApiUserIdOffset);
  Wipe(apiUserId, sizeof apiUserId);
  Wipe(userIdKey.bytes, sizeof userIdKey.bytes);
  record[kFlagsOffset] = session->GetLoginFlags();
  PutNameUnits(record + kUserNameOffset, userName);

  // The credentials block: password and offered key under the password key.
  uint8_t credentials[kNameBytes + kKeySize] = {};
  PutNameUnits(credentials, password);
  std::memcpy(credentials + kNameBytes, offeredKey.bytes, kKeySize);
  uint8_t passwordKey[kNameBytes];
  std::memcpy(passwordKey, credentials, kNameBytes);
  std::vector<uint8_t> cipher;
  const uint32_t cipherLength =
      Helpers::Encrypt(passwordKey, kNameBytes, credentials, sizeof credentials, cipher);
  Wipe(credentials, sizeof credentials);
  Wipe(passwordKey, sizeof passwordKey);
  if (cipherLength != kCredentialsSize) {
    Wipe(offeredKey.bytes, sizeof offeredKey.bytes);
    return 0;
  }
  StoreU16(record + kCredentialsLengthOffset, static_cast<uint16_t>(cipherLength));
  std::memcpy(body + kLoginRecordSize, cipher.data(), kCredentialsSize);

  session->GetRequests()->AddWithSecret(
      requestId,
      Request(kLoginRequestType, requestId, body, sizeof body, Request::AsCallback(callback), true),
      offeredKey.bytes, kKeySize);
  Wipe(offeredKey.bytes, sizeof offeredKey.bytes);
  return requestId;
}

void ServerConnection::HandleLoginResponse(const uint8_t* body, uint32_t length) {
  struct Answer {
    const uint8_t* body = nullptr;
    bool success = false;
    bool shutdown = false;  // the service may use a key that cannot be confirmed
    bool calledBack = false;
    _QVLOGIN_RESPONSE response;
  };
  // The key switch and the re-subscriptions read the head with or without
  // a callback, and whether or not the request is still waiting.
  struct Family : AnswerFamily<QVLoginResponseCallback, Answer> {
    Family(ServerConnection* connection, Session* session)
        : connection(connection), session(session) {}
    bool Decode(const uint8_t* body, uint32_t length, Answer& answer) {
      answer.success = length > kResultOffset && body[kResultOffset] == kLoginSuccess;
      if (length < kLoginResponseSize) {
        // Not readable whole: dropped, and the request left to time out. The
        // service may have switched to a key that cannot be confirmed.
        if (answer.success) ServerConnectionAccess::ShutdownSocket(*connection);
        return false;
      }
      answer.body = body;
      return true;
    }
    bool Use(uint64_t id, bool waiting, Answer& answer) {
      Requests* requests = session->GetRequests();
      SessionKey offered;
      const bool haveKey = waiting && requests->TakeSecret(id, offered.bytes.data(), kKeySize);
      if (haveKey) offered.size = kKeySize;
      if (answer.success) {
        // Before anything else, and whether or not the request is still waiting.
        session->GetStreamSubscriptions()->Resubscribe();
        session->GetAlertsSubscriptions()->Resubscribe();
      }
      if (!waiting || (answer.success && !haveKey)) {
        Wipe(offered);
        answer.shutdown = answer.success;
        return false;
      }
      if (answer.success) {
        // The key of the request this answers, if it is still the login that
        // counts: the service switches to it now. After an earlier login's
        // answer the service reads a later login next, so that key is never
        // used.
        SessionAccess::Keys(*session).Install(id, offered.data(), offered.size);
      }
      Wipe(offered);
      return true;
    }
    void CallBack(Callback callback, uint64_t id, Answer& answer) {
      const uint8_t* in = answer.body;
      _QVLOGIN_RESPONSE& response = answer.response;
      std::memset(&response, 0, sizeof response);
      response.loginResult = in[kResultOffset];
      std::memcpy(response.entitlements, in + kEntitlementsOffset, sizeof response.entitlements);
      response.serverTime = Helpers::EpochMicrosToQVTime(LoadU64(in + kServerTimeOffset));
      DecodeTimeZoneBlock(in + kTimeZoneBlockOffset, response.timeZone);
      callback(HandleFromSession(session), id, &response);
      answer.calledBack = true;
    }
    void Closed(Answer& answer) {
      if (answer.shutdown) ServerConnectionAccess::ShutdownSocket(*connection);
      if (!answer.calledBack) return;
      if (QVServerTimeUpdateCallback timeCallback = session->GetServerTimeUpdateCallback()) {
        timeCallback(&answer.response.serverTime);
      }
    }
    ServerConnection* connection;
    Session* session;
  } family(this, session_);
  HandleAnswer<AnswerHead::NeededWhenGone>(session_->GetRequests(), kLoginRequestType + 1, body,
                                           length, family);
}
