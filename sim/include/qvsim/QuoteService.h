// The simulated server's quote stream: answers quote-stream requests
// (message 14) with message 15, records every request it receives (also the
// subscriptions a client re-sends after each login), and encodes and pushes
// quote updates (16) and trade updates (17) with the service's compact form:
// symbol index binding and re-binding, running time differences per symbol
// and kind, any field mask, and bursts of pre-encoded frames written as
// fast as the socket takes them.
#ifndef QVSIM_QUOTE_SERVICE_H
#define QVSIM_QUOTE_SERVICE_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

constexpr uint16_t kQuoteStreamRequestType = 14;
constexpr uint16_t kQuoteStreamAnswerType = 15;
constexpr uint16_t kQuoteUpdateType = 16;
constexpr uint16_t kTradeUpdateType = 17;

// One message 14 as received.
struct QuoteStreamRequest {
  int connection = 0;
  uint64_t requestId = 0;
  uint8_t requestType = 0;
  uint16_t announcedCount = 0;
  std::vector<WireSymbol> symbols;  // the symbols present in the body
  Clock::time_point received;
};

// Fields of a quote update; only those whose mask bit is set are written.
struct QuoteFields {
  uint8_t leadCode = 0;        // 0x01
  uint8_t quoteCondition = 0;  // 0x02
  uint8_t bidExchange = 0;     // 0x04
  uint8_t askExchange = 0;     // 0x08
  WirePrice bidPrice;          // 0x10
  WirePrice askPrice;          // 0x20
  uint32_t bidSize = 0;        // 0x40
  uint32_t askSize = 0;        // 0x80
};

// Fields of a trade update; only those whose mask bit is set are written.
struct TradeFields {
  uint8_t leadCode = 0;                 // 0x01
  uint32_t tradeFlags = 0;              // 0x02
  uint8_t tradeExchange = 0;            // 0x04
  WirePrice tradePrice;                 // 0x08
  uint32_t tradeSize = 0;               // 0x10
  uint8_t firstCondition = 0;           // 0x20
  std::array<uint8_t, 4> conditions{};  // 0x40
};

class QuoteService {
 public:
  // Installs the server's handler of message 14.
  explicit QuoteService(Server& server);
  ~QuoteService();
  QuoteService(const QuoteService&) = delete;
  QuoteService& operator=(const QuoteService&) = delete;

  // --- answers ---
  void SetResponseCode(uint8_t code);                              // default 1 (success)
  void SetSymbolStatus(const WireSymbol& symbol, uint8_t status);  // default 1
  void SetAnswerDelay(std::chrono::milliseconds delay);
  void SetAnswering(bool answer);  // false: record the requests, answer none

  // Frames that follow each answer, in the same queue and so never ahead of
  // it (for instance the first updates of the symbols just subscribed).
  using FollowUp = std::function<std::vector<Reply>(const QuoteStreamRequest&)>;
  void SetFollowUp(FollowUp followUp);

  std::vector<QuoteStreamRequest> Requests() const;
  // Waits until n requests arrived and their frames are in the server's
  // record as well.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // --- updates ---
  // The body of the next update of the symbol on the connection: the first
  // one after a binding carries the symbol with its index, later ones the
  // index alone; the time goes out as the difference to the last time sent
  // for this symbol and kind (starting from 0).
  Bytes QuoteBody(int connection, const WireSymbol& symbol, uint8_t mask, const QuoteFields& fields,
                  uint64_t epochMicros);
  Bytes TradeBody(int connection, const WireSymbol& symbol, uint8_t mask, const TradeFields& fields,
                  uint64_t epochMicros);
  bool PushQuote(int connection, const WireSymbol& symbol, uint8_t mask, const QuoteFields& fields,
                 uint64_t epochMicros);
  bool PushTrade(int connection, const WireSymbol& symbol, uint8_t mask, const TradeFields& fields,
                 uint64_t epochMicros);
  // Binds the symbol to another index: its next update carries it again.
  void Rebind(int connection, const WireSymbol& symbol, uint32_t index);
  // The index the symbol is bound to on the connection (0 when none).
  uint32_t IndexOf(int connection, const WireSymbol& symbol) const;
  // Forgets the connection's bindings and times (as a new login does).
  void Reset(int connection);

  // Writes pre-encoded frames back to back, as fast as the socket takes
  // them, on the calling thread.
  bool SendBurst(int connection, const Bytes& frames);

  // --- raw encoders ---
  static Bytes UpdateBody(uint32_t index, const WireSymbol* symbol, uint8_t mask,
                          int64_t timeDifference, const Bytes& fields);
  static Bytes QuoteFieldBytes(uint8_t mask, const QuoteFields& fields);
  static Bytes TradeFieldBytes(uint8_t mask, const TradeFields& fields);
  static Bytes AnswerBody(uint64_t requestId, uint8_t requestType, uint8_t code,
                          const std::vector<std::pair<WireSymbol, uint8_t>>& items);
  // Frames of one type, back to back, in clear.
  static Bytes FrameAll(uint16_t type, const std::vector<Bytes>& bodies);

 private:
  struct SymbolState {
    uint32_t index = 0;
    bool announce = true;  // the next update carries the symbol
    uint64_t lastQuoteTime = 0;
    uint64_t lastTradeTime = 0;
  };
  struct ConnectionState {
    std::map<WireSymbol, SymbolState> symbols;
    uint32_t nextIndex = 1;
  };

  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);
  // The header fields of the next update (mutex_ held).
  SymbolState& StateOf(int connection, const WireSymbol& symbol);

  Server& server_;
  mutable std::mutex mutex_;
  uint8_t responseCode_ = 1;
  std::map<WireSymbol, uint8_t> statuses_;
  std::chrono::milliseconds delay_{0};
  bool answering_ = true;
  FollowUp followUp_;
  std::vector<QuoteStreamRequest> requests_;
  std::map<int, ConnectionState> connections_;
};

}  // namespace qvsim

#endif  // QVSIM_QUOTE_SERVICE_H
