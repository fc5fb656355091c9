// The simulated server's side of the login.
#include "qvsim/LoginService.h"

#include <algorithm>
#include <utility>

namespace qvsim {
namespace {

constexpr uint16_t kLoginRequestType = 1;
constexpr uint16_t kLoginAnswerType = 2;
constexpr size_t kRecordSize = 554;
constexpr size_t kCredentialsSize = 64;
constexpr size_t kAnswerSize = 353;
constexpr uint32_t kApiVersion = 6;

Bytes Slice(const Bytes& body, size_t offset, size_t n) {
  if (offset >= body.size()) return Bytes();
  const size_t end = std::min(body.size(), offset + n);
  return Bytes(body.begin() + static_cast<std::ptrdiff_t>(offset),
               body.begin() + static_cast<std::ptrdiff_t>(end));
}

void PutText(Bytes& out, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
  }
}

}  // namespace

Bytes PasswordKey(const std::u16string& password) {
  Bytes key(40, 0);
  for (size_t i = 0; i < 20 && i < password.size() && password[i] != 0; ++i) {
    key[2 * i] = static_cast<uint8_t>(password[i]);
    key[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
  }
  return key;
}

LoginRequest DecodeLoginRequest(const Bytes& body, const std::u16string& password) {
  LoginRequest r;
  r.bodySize = body.size();
  if (body.size() < kRecordSize) return r;
  const uint8_t* p = body.data();
  r.requestId = wire::GetU64(p);
  r.apiVersion = wire::GetU32(p + 8);
  r.userNameField = Slice(body, 12, 40);
  for (size_t i = 0; i < 20; ++i) {
    const char16_t unit = static_cast<char16_t>(wire::GetU16(p + 12 + 2 * i));
    if (unit == 0) break;
    r.userName.push_back(unit);
  }
  r.credentialsLength = wire::GetU16(p + 52);
  r.clientId = Slice(body, 54, 16);
  r.userIdKey = Slice(body, 70, 16);
  r.apiUserId = wire::DecryptBlocks(r.userIdKey, p + 86, 16);
  r.loginFlags = p[102];
  r.timeZoneField = Slice(body, 103, 50);
  r.timeZoneName.assign(r.timeZoneField.begin(),
                        std::find(r.timeZoneField.begin(), r.timeZoneField.end(), 0));
  r.trailingField = Slice(body, 153, 401);
  if (body.size() >= kRecordSize + r.credentialsLength) {
    Bytes plain;
    const Bytes key = PasswordKey(password);
    if (wire::DecryptPayload(key, p + kRecordSize, r.credentialsLength, plain) &&
        plain.size() == 56) {
      r.credentialsOk = true;
      r.credentialsPlain = plain;
      r.offeredKey = Slice(plain, 40, 16);
      r.passwordMatches = std::equal(key.begin(), key.end(), plain.begin());
    }
  }
  return r;
}

Bytes LoginAnswerBody(uint64_t requestId, const LoginAnswer& answer) {
  Bytes body;
  body.reserve(kAnswerSize);
  wire::PutU64(body, requestId);
  wire::PutU32(body, 0);  // not read by the client
  body.push_back(answer.result);
  wire::PutU64(body, answer.serverTimeMicros);
  body.insert(body.end(), answer.entitlements.begin(), answer.entitlements.end());
  wire::PutU64(body, answer.zoneTimeMicros);
  wire::PutU64(body, answer.zoneValue);
  PutText(body, answer.zoneName, 50);
  PutText(body, answer.zoneLabel, 10);
  body.push_back(answer.zoneFlag);
  return body;
}

LoginService::LoginService(Server& server) : server_(server) {
  server_.SetDefaultKey(InitialKey());
  server_.SetHandler(kLoginRequestType, [this](int connection, const ReceivedFrame& frame) {
    return OnLogin(connection, frame);
  });
}

LoginService::~LoginService() { server_.ClearHandler(kLoginRequestType); }

void LoginService::SetPassword(const std::u16string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  password_ = password;
}

void LoginService::SetAnswer(const LoginAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void LoginService::SetClock(std::function<uint64_t()> epochMicros) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(epochMicros);
}

bool LoginService::LoggedIn(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = loggedIn_.find(connection);
  return it != loggedIn_.end() && it->second;
}

std::vector<LoginRequest> LoginService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool LoginService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, end, [&] { return requests_.size() >= n; })) return false;
  }
  // A request is recorded here while its handler runs, just before the
  // server records the frame: wait for that too, so that a caller that
  // looks at the frames next finds them.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return server_.WaitForFramesOfType(kLoginRequestType, n,
                                     std::max(left, std::chrono::milliseconds(0)));
}

std::vector<Reply> LoginService::OnLogin(int connection, const ReceivedFrame& frame) {
  std::u16string password;
  LoginAnswer answer;
  std::function<uint64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    password = password_;
    answer = answer_;
    clock = clock_;
  }
  if (clock) answer.serverTimeMicros = answer.zoneTimeMicros = clock();
  // A login is read under the initial key only, whatever the connection's
  // key is: one enciphered under any other key cannot be read, and gets no
  // answer.
  const Bytes initial = InitialKey();
  Bytes plain;
  const bool deciphered =
      (frame.flags & 1) != 0 &&
      wire::DecryptPayload(initial, frame.cipher.data(), frame.cipher.size(), plain);
  LoginRequest request = DecodeLoginRequest(plain, password);
  request.connection = connection;
  request.deciphered = deciphered;

  uint8_t result = answer.result;
  const bool wellFormed = deciphered && plain.size() == kRecordSize + kCredentialsSize &&
                          request.apiVersion == kApiVersion &&
                          request.credentialsLength == kCredentialsSize &&
                          request.clientId == ClientId();
  if (!wellFormed) {
    result = 4;  // invalid request
  } else if (!request.credentialsOk || !request.passwordMatches) {
    result = 3;  // invalid password
  }
  request.answeredResult = result;

  std::vector<Reply> replies;
  if (deciphered && plain.size() >= 8) {
    LoginAnswer sent = answer;
    sent.result = result;
    Reply reply;
    reply.type = kLoginAnswerType;
    reply.body = LoginAnswerBody(answer.answerId != 0 ? answer.answerId : request.requestId, sent);
    reply.delay = answer.delay;
    if (answer.encrypt) {
      reply.encrypt = true;
      reply.key = initial;  // the key in force before the switch
    }
    replies.push_back(std::move(reply));
    if (result == 1 && answer.switchKey && request.offeredKey.size() == 16) {
      // Flagged frames after this one use the offered key, both ways.
      server_.SetKey(connection, request.offeredKey);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whatever the connection had before, a new login that does not succeed
    // leaves it logged out.
    loggedIn_[connection] = !replies.empty() && result == 1;
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
  return replies;
}

}  // namespace qvsim
