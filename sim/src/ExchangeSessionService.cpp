// The simulated server's exchange sessions, written with its own encoders.
#include "qvsim/ExchangeSessionService.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qvsim {

namespace {

constexpr size_t kRequestSize = 64;

void AppendSymbol(Bytes& out, const WireSymbol& s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

Bytes ExchangeSessionBytes(const WireExchangeSession& session) {
  Bytes out;
  AppendLE64(out, session.begin);
  AppendLE64(out, session.end);
  AppendU8(out, static_cast<uint8_t>(session.periodCount < 0 ? session.periods.size()
                                                             : session.periodCount));
  for (const WirePeriod& p : session.periods) {
    AppendU8(out, p.code);
    AppendLE64(out, p.begin);
    AppendLE64(out, p.end);
    AppendU8(out, p.firstCode);
    AppendU8(out, p.secondCode);
  }
  return out;
}

Bytes ExchangeSessionsAnswerBody(uint64_t requestId, const WireSymbol& symbol,
                                 const std::vector<WireExchangeSession>& sessions,
                                 int64_t sessionCount) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendSymbol(out, symbol);
  AppendLE32(out, static_cast<uint32_t>(sessionCount < 0 ? static_cast<int64_t>(sessions.size())
                                                         : sessionCount));
  for (const WireExchangeSession& s : sessions) {
    const Bytes b = ExchangeSessionBytes(s);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Bytes ExchangeSessionStateBody(uint8_t leadCode, const WireSymbol& symbol, uint8_t firstCode,
                               uint8_t secondCode) {
  Bytes out;
  AppendU8(out, leadCode);
  AppendSymbol(out, symbol);
  AppendU8(out, firstCode);
  AppendU8(out, secondCode);
  return out;
}

Bytes ExchangeSessionDataBody(uint8_t leadCode, const WireSymbol& symbol,
                              const WireExchangeSession& session) {
  Bytes out;
  AppendU8(out, leadCode);
  AppendSymbol(out, symbol);
  const Bytes b = ExchangeSessionBytes(session);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

ExchangeSessionsRequest ParseExchangeSessionsRequest(const Bytes& body) {
  ExchangeSessionsRequest r;
  r.body = body;
  r.wellFormed = body.size() == kRequestSize;
  if (body.size() < kRequestSize) return r;
  const uint8_t* p = body.data();
  r.requestId = wire::GetU64(p);
  std::memcpy(r.symbol.data(), p + 8, r.symbol.size());
  r.time = wire::GetU64(p + 43);
  r.endTime = wire::GetU64(p + 51);
  r.count = wire::GetU32(p + 51);
  r.flag = p[63];
  return r;
}

ExchangeSessionService::ExchangeSessionService(Server& server) : server_(server) {
  server_.SetHandler(
      kExchangeSessionsRequestType,
      [this](int connection, const ReceivedFrame& frame) { return Answer(connection, frame); });
}

ExchangeSessionService::~ExchangeSessionService() {
  server_.ClearHandler(kExchangeSessionsRequestType);
}

void ExchangeSessionService::SetSessions(const std::vector<WireExchangeSession>& sessions,
                                         int64_t sessionCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_ = sessions;
  sessionCount_ = sessionCount;
}

void ExchangeSessionService::SetCutTo(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  cutTo_ = bytes;
}

void ExchangeSessionService::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

std::vector<ExchangeSessionsRequest> ExchangeSessionService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ExchangeSessionService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool ExchangeSessionService::PushState(int connection, uint8_t leadCode, const WireSymbol& symbol,
                                       uint8_t firstCode, uint8_t secondCode) {
  return server_.SendFrame(connection, kExchangeSessionStateType,
                           ExchangeSessionStateBody(leadCode, symbol, firstCode, secondCode));
}

bool ExchangeSessionService::PushData(int connection, uint8_t leadCode, const WireSymbol& symbol,
                                      const WireExchangeSession& session) {
  return server_.SendFrame(connection, kExchangeSessionDataType,
                           ExchangeSessionDataBody(leadCode, symbol, session));
}

std::vector<Reply> ExchangeSessionService::Answer(int connection, const ReceivedFrame& frame) {
  ExchangeSessionsRequest request = ParseExchangeSessionsRequest(frame.body);
  request.connection = connection;
  Script script;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    script = script_;
    if (!script) {
      reply.type = kExchangeSessionsAnswerType;
      reply.body =
          ExchangeSessionsAnswerBody(request.requestId, request.symbol, sessions_, sessionCount_);
      if (cutTo_ != 0 && cutTo_ < reply.body.size()) reply.body.resize(cutTo_);
    }
  }
  changed_.notify_all();
  if (script) return script(request);
  if (!request.wellFormed) return {};
  return {reply};
}

}  // namespace qvsim
