// The server's side of the login, for the simulated server.
//
// It answers message 1: deciphers the request with the initial key (a login
// under any other key goes unanswered, as the service cannot read it), checks
// its fields, recovers the API user id (under the user-id key in the
// request) and the offered session key (from the credentials block, under
// the user's password, which the server knows), answers message 2 with the
// result, entitlements, server time and time zone the test chose, and after
// a success enciphers and deciphers the connection's flagged frames with the
// offered key. It can answer late, name an id that was never asked for, or
// report a failure.
#ifndef QVSIM_LOGIN_SERVICE_H
#define QVSIM_LOGIN_SERVICE_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvsim/SimServer.h"

namespace qvsim {

// What the server answers to the next logins.
struct LoginAnswer {
  uint8_t result = 1;  // 1 success; 2 to 6 the failures
  uint64_t serverTimeMicros = 0;
  std::array<uint8_t, 255> entitlements{};
  // The time-zone block.
  uint64_t zoneTimeMicros = 0;
  uint64_t zoneValue = 0;
  std::string zoneName;   // first 50 bytes sent
  std::string zoneLabel;  // first 10 bytes sent
  uint8_t zoneFlag = 0;
  // Answer this long after the request arrived.
  std::chrono::milliseconds delay{0};
  // Name this id instead of the request's (0: the request's own).
  uint64_t answerId = 0;
  // Encipher message 2 under the initial key (else it goes in clear).
  bool encrypt = false;
  // Switch the connection's key after a success (a server that does not is
  // out of step with the client; tests use this to show it).
  bool switchKey = true;
};

// Message 1 as the server read it.
struct LoginRequest {
  int connection = 0;
  bool deciphered = false;  // the body deciphered under the initial key
  size_t bodySize = 0;      // plain body length (618 expected)
  uint64_t requestId = 0;
  uint32_t apiVersion = 0;
  std::u16string userName;  // up to the first 0 unit of its 20
  Bytes userNameField;      // the 40 bytes as sent
  uint16_t credentialsLength = 0;
  Bytes clientId;   // 16 bytes
  Bytes userIdKey;  // 16 bytes, in clear in the request
  Bytes apiUserId;  // 16 bytes, deciphered under the user-id key
  uint8_t loginFlags = 0;
  Bytes timeZoneField;           // the 50 bytes as sent
  std::string timeZoneName;      // the time-zone name: up to the first 0 byte of the 50
  Bytes trailingField;           // the 401 bytes after the time-zone name
  bool credentialsOk = false;    // the block deciphered under the password key
  Bytes credentialsPlain;        // the 56 deciphered bytes
  Bytes offeredKey;              // 16 bytes from the credentials block
  bool passwordMatches = false;  // the password in the block is the user's
  uint8_t answeredResult = 0;    // what the server answered
};

// Reads a plain message-1 body against the user's password. Exposed for
// tests that look at a request's anatomy without a connection.
LoginRequest DecodeLoginRequest(const Bytes& body, const std::u16string& password);

// The 40-byte password key: the first 20 UTF-16 units, little-endian,
// zero-filled.
Bytes PasswordKey(const std::u16string& password);

class LoginService {
 public:
  // Installs the handler of message 1 on the server and gives new
  // connections the initial key.
  explicit LoginService(Server& server);
  ~LoginService();
  LoginService(const LoginService&) = delete;
  LoginService& operator=(const LoginService&) = delete;

  // The user's password as the server knows it (default: empty).
  void SetPassword(const std::u16string& password);
  void SetAnswer(const LoginAnswer& answer);
  // When set, every answer carries the clock's time of its answering
  // (microseconds since 1970-01-01) as its server time and time-zone time,
  // in place of the answer's own.
  void SetClock(std::function<uint64_t()> epochMicros);

  // True when the connection's latest login was answered with success.
  bool LoggedIn(int connection) const;

  std::vector<LoginRequest> Requests() const;
  // Waits until n requests arrived and their frames are in the server's
  // record as well.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::vector<Reply> OnLogin(int connection, const ReceivedFrame& frame);

  Server& server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::u16string password_;
  LoginAnswer answer_;
  std::function<uint64_t()> clock_;
  std::vector<LoginRequest> requests_;
  std::map<int, bool> loggedIn_;
};

// The 353-byte body of message 2.
Bytes LoginAnswerBody(uint64_t requestId, const LoginAnswer& answer);

}  // namespace qvsim

#endif  // QVSIM_LOGIN_SERVICE_H
