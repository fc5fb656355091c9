// The simulated server's exchange sessions: it answers list requests
// (message 50) with message 51 from the sessions the test chose (any
// session count, any period count, cut where the test says), records every
// request, and pushes state updates (52) and data updates (53).
#ifndef QVSIM_EXCHANGE_SESSION_SERVICE_H
#define QVSIM_EXCHANGE_SESSION_SERVICE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

constexpr uint16_t kExchangeSessionsRequestType = 50;
constexpr uint16_t kExchangeSessionsAnswerType = 51;
constexpr uint16_t kExchangeSessionStateType = 52;
constexpr uint16_t kExchangeSessionDataType = 53;

// Times are microseconds since 1970-01-01.
struct WirePeriod {
  uint8_t code = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint8_t firstCode = 0;
  uint8_t secondCode = 0;
};

struct WireExchangeSession {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::vector<WirePeriod> periods;
  int periodCount = -1;  // the count sent; -1: periods.size()
};

// The wire form: 17-byte head, then 19 bytes per period.
Bytes ExchangeSessionBytes(const WireExchangeSession& session);
// sessionCount: the count sent; -1: sessions.size().
Bytes ExchangeSessionsAnswerBody(uint64_t requestId, const WireSymbol& symbol,
                                 const std::vector<WireExchangeSession>& sessions,
                                 int64_t sessionCount = -1);
Bytes ExchangeSessionStateBody(uint8_t leadCode, const WireSymbol& symbol, uint8_t firstCode,
                               uint8_t secondCode);
Bytes ExchangeSessionDataBody(uint8_t leadCode, const WireSymbol& symbol,
                              const WireExchangeSession& session);

// Message 50 as the server read it.
struct ExchangeSessionsRequest {
  int connection = 0;
  Bytes body;
  bool wellFormed = false;  // 64 bytes
  uint64_t requestId = 0;
  WireSymbol symbol{};
  uint64_t time = 0;     // offset 43: the begin time, or the time of the count form
  uint64_t endTime = 0;  // offset 51 as 8 bytes (the range form)
  uint32_t count = 0;    // offset 51 as 4 bytes (the count form)
  uint8_t flag = 0;      // offset 63
};
ExchangeSessionsRequest ParseExchangeSessionsRequest(const Bytes& body);

class ExchangeSessionService {
 public:
  // Installs the server's handler of message 50.
  explicit ExchangeSessionService(Server& server);
  ~ExchangeSessionService();
  ExchangeSessionService(const ExchangeSessionService&) = delete;
  ExchangeSessionService& operator=(const ExchangeSessionService&) = delete;

  // What every answer holds (default: no session), with the request's id
  // and symbol.
  void SetSessions(const std::vector<WireExchangeSession>& sessions, int64_t sessionCount = -1);
  // Answers are cut to this many bytes (0, the default: whole).
  void SetCutTo(size_t bytes);
  // A script answers in place of the sessions set (none at all: no answer).
  using Script = std::function<std::vector<Reply>(const ExchangeSessionsRequest&)>;
  void SetScript(Script script);

  std::vector<ExchangeSessionsRequest> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  bool PushState(int connection, uint8_t leadCode, const WireSymbol& symbol, uint8_t firstCode,
                 uint8_t secondCode);
  bool PushData(int connection, uint8_t leadCode, const WireSymbol& symbol,
                const WireExchangeSession& session);

 private:
  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);

  Server& server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<WireExchangeSession> sessions_;
  int64_t sessionCount_ = -1;
  size_t cutTo_ = 0;
  Script script_;
  std::vector<ExchangeSessionsRequest> requests_;
};

}  // namespace qvsim

#endif  // QVSIM_EXCHANGE_SESSION_SERVICE_H
