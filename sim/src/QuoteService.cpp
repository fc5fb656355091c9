#include "qvsim/QuoteService.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace qvsim {

namespace {
constexpr size_t kRequestHead = 11;
constexpr size_t kSymbolSize = 35;
}  // namespace

QuoteService::QuoteService(Server& server) : server_(server) {
  server_.SetHandler(kQuoteStreamRequestType, [this](int connection, const ReceivedFrame& frame) {
    return Answer(connection, frame);
  });
}

QuoteService::~QuoteService() { server_.ClearHandler(kQuoteStreamRequestType); }

void QuoteService::SetResponseCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  responseCode_ = code;
}

void QuoteService::SetSymbolStatus(const WireSymbol& symbol, uint8_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_[symbol] = status;
}

void QuoteService::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

void QuoteService::SetAnswering(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answer;
}

std::vector<QuoteStreamRequest> QuoteService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool QuoteService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= n) break;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A request is recorded here while its handler runs, just before the
  // server records the frame: wait for that too, so that a caller that
  // looks at the frames next finds them.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return server_.WaitForFramesOfType(kQuoteStreamRequestType, n,
                                     std::max(left, std::chrono::milliseconds(0)));
}

void QuoteService::SetFollowUp(FollowUp followUp) {
  std::lock_guard<std::mutex> lock(mutex_);
  followUp_ = std::move(followUp);
}

std::vector<Reply> QuoteService::Answer(int connection, const ReceivedFrame& frame) {
  const Bytes& body = frame.body;
  if (body.size() < kRequestHead) return {};
  QuoteStreamRequest request;
  request.connection = connection;
  request.requestId = wire::GetU64(body.data());
  request.announcedCount = wire::GetU16(body.data() + 8);
  request.requestType = body[10];
  request.received = frame.received;
  const size_t present = (body.size() - kRequestHead) / kSymbolSize;
  const size_t n = std::min<size_t>(request.announcedCount, present);
  request.symbols.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(request.symbols[i].data(), body.data() + kRequestHead + kSymbolSize * i,
                kSymbolSize);
  }

  std::vector<std::pair<WireSymbol, uint8_t>> items;
  Reply reply;
  FollowUp followUp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    if (!answering_) return {};
    for (const WireSymbol& s : request.symbols) {
      const auto it = statuses_.find(s);
      items.emplace_back(s, it == statuses_.end() ? 1 : it->second);
    }
    reply.type = kQuoteStreamAnswerType;
    reply.body = AnswerBody(request.requestId, request.requestType, responseCode_, items);
    reply.delay = delay_;
    followUp = followUp_;
  }
  std::vector<Reply> replies{reply};
  if (followUp) {
    std::vector<Reply> more = followUp(request);
    replies.insert(replies.end(), more.begin(), more.end());
  }
  return replies;
}

QuoteService::SymbolState& QuoteService::StateOf(int connection, const WireSymbol& symbol) {
  ConnectionState& c = connections_[connection];
  auto it = c.symbols.find(symbol);
  if (it == c.symbols.end()) {
    it = c.symbols.emplace(symbol, SymbolState{}).first;
    it->second.index = c.nextIndex++;
  }
  return it->second;
}

Bytes QuoteService::QuoteBody(int connection, const WireSymbol& symbol, uint8_t mask,
                              const QuoteFields& fields, uint64_t epochMicros) {
  std::lock_guard<std::mutex> lock(mutex_);
  SymbolState& s = StateOf(connection, symbol);
  const int64_t diff = static_cast<int64_t>(epochMicros - s.lastQuoteTime);
  s.lastQuoteTime = epochMicros;
  Bytes body = UpdateBody(s.index, s.announce ? &symbol : nullptr, mask, diff,
                          QuoteFieldBytes(mask, fields));
  s.announce = false;
  return body;
}

Bytes QuoteService::TradeBody(int connection, const WireSymbol& symbol, uint8_t mask,
                              const TradeFields& fields, uint64_t epochMicros) {
  std::lock_guard<std::mutex> lock(mutex_);
  SymbolState& s = StateOf(connection, symbol);
  const int64_t diff = static_cast<int64_t>(epochMicros - s.lastTradeTime);
  s.lastTradeTime = epochMicros;
  Bytes body = UpdateBody(s.index, s.announce ? &symbol : nullptr, mask, diff,
                          TradeFieldBytes(mask, fields));
  s.announce = false;
  return body;
}

bool QuoteService::PushQuote(int connection, const WireSymbol& symbol, uint8_t mask,
                             const QuoteFields& fields, uint64_t epochMicros) {
  return server_.SendFrame(connection, kQuoteUpdateType,
                           QuoteBody(connection, symbol, mask, fields, epochMicros));
}

bool QuoteService::PushTrade(int connection, const WireSymbol& symbol, uint8_t mask,
                             const TradeFields& fields, uint64_t epochMicros) {
  return server_.SendFrame(connection, kTradeUpdateType,
                           TradeBody(connection, symbol, mask, fields, epochMicros));
}

void QuoteService::Rebind(int connection, const WireSymbol& symbol, uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  SymbolState& s = StateOf(connection, symbol);
  s.index = index;
  s.announce = true;
}

uint32_t QuoteService::IndexOf(int connection, const WireSymbol& symbol) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto c = connections_.find(connection);
  if (c == connections_.end()) return 0;
  const auto s = c->second.symbols.find(symbol);
  return s == c->second.symbols.end() ? 0 : s->second.index;
}

void QuoteService::Reset(int connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
}

bool QuoteService::SendBurst(int connection, const Bytes& frames) {
  return server_.SendRaw(connection, frames);
}

Bytes QuoteService::UpdateBody(uint32_t index, const WireSymbol* symbol, uint8_t mask,
                               int64_t timeDifference, const Bytes& fields) {
  Bytes out;
  out.reserve(16 + kSymbolSize + fields.size());
  AppendVarUInt(out, (static_cast<uint64_t>(index) << 1) | (symbol != nullptr ? 1 : 0));
  if (symbol != nullptr) out.insert(out.end(), symbol->begin(), symbol->end());
  AppendU8(out, mask);
  AppendVarInt(out, timeDifference);
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

namespace {
void AppendUpdatePrice(Bytes& out, const WirePrice& price) {
  AppendU8(out, price.code);
  AppendVarUInt(out, price.mantissa);
}
}  // namespace

Bytes QuoteService::QuoteFieldBytes(uint8_t mask, const QuoteFields& f) {
  Bytes out;
  if (mask & 0x01) AppendU8(out, f.leadCode);
  if (mask & 0x02) AppendU8(out, f.quoteCondition);
  if (mask & 0x04) AppendU8(out, f.bidExchange);
  if (mask & 0x08) AppendU8(out, f.askExchange);
  if (mask & 0x10) AppendUpdatePrice(out, f.bidPrice);
  if (mask & 0x20) AppendUpdatePrice(out, f.askPrice);
  if (mask & 0x40) AppendVarUInt(out, f.bidSize);
  if (mask & 0x80) AppendVarUInt(out, f.askSize);
  return out;
}

Bytes QuoteService::TradeFieldBytes(uint8_t mask, const TradeFields& f) {
  Bytes out;
  if (mask & 0x01) AppendU8(out, f.leadCode);
  if (mask & 0x02) AppendLE32(out, f.tradeFlags);
  if (mask & 0x04) AppendU8(out, f.tradeExchange);
  if (mask & 0x08) AppendUpdatePrice(out, f.tradePrice);
  if (mask & 0x10) AppendVarUInt(out, f.tradeSize);
  if (mask & 0x20) AppendU8(out, f.firstCondition);
  if (mask & 0x40) out.insert(out.end(), f.conditions.begin(), f.conditions.end());
  return out;
}

Bytes QuoteService::AnswerBody(uint64_t requestId, uint8_t requestType, uint8_t code,
                               const std::vector<std::pair<WireSymbol, uint8_t>>& items) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendU8(out, requestType);
  AppendU8(out, code);
  AppendLE16(out, static_cast<uint16_t>(items.size()));
  for (const auto& item : items) {
    out.insert(out.end(), item.first.begin(), item.first.end());
    AppendU8(out, item.second);
  }
  return out;
}

Bytes QuoteService::FrameAll(uint16_t type, const std::vector<Bytes>& bodies) {
  Bytes out;
  for (const Bytes& body : bodies) {
    const Bytes frame = wire::Frame(type, body, 0);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

}  // namespace qvsim
