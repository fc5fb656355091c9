// The simulated history database: generated and scripted answers to bar,
// tick and snapshot requests, written with the server's own encoders.
#include "qvsim/HistoryService.h"

#include <algorithm>
#include <cstring>

namespace qvsim {

namespace {

constexpr uint16_t kBarRequest = 3, kBarAnswer = 4;
constexpr uint16_t kTickRequest = 5, kTickAnswer = 6;
constexpr uint16_t kSnapshotRequest = 12, kSnapshotAnswer = 13;
constexpr size_t kMaxGenerated = 5'000'000;
constexpr uint64_t kMinute = 60'000'000ULL;
constexpr uint64_t kDay = 86'400'000'000ULL;
constexpr uint64_t kDefaultFirstTime = 1'700'000'000'000'000ULL;

// splitmix64: small, fast and the same everywhere.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

constexpr uint8_t kCodes[] = {0, 1, 2, 3, 4, 20, 21, 22};

WirePrice RandomPrice(Rng& rng, uint8_t code) {
  return WirePrice{static_cast<uint32_t>(rng.Next()), code};
}

bool SamePrice(const WirePrice& a, const WirePrice& b) {
  return a.mantissa == b.mantissa && a.code == b.code;
}

uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void AppendSymbol(Bytes& out, const WireSymbol& s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

// --- bars ---

std::vector<WireBar> GenerateBars(size_t n, uint64_t seed, uint64_t firstTime,
                                  uint64_t stepMicros) {
  std::vector<WireBar> bars(n);
  Rng rng(seed);
  for (size_t i = 0; i < n; ++i) {
    WireBar& b = bars[i];
    const uint8_t code = kCodes[i % sizeof kCodes];
    const uint32_t low = 1000 + rng.Below(1'000'000);
    b.low = WirePrice{low, code};
    b.high = WirePrice{low + rng.Below(5000), code};
    b.open = WirePrice{low + rng.Below(b.high.mantissa - low + 1), code};
    b.close = WirePrice{low + rng.Below(b.high.mantissa - low + 1), code};
    b.volume = rng.Next() >> (rng.Below(64));
    b.time = firstTime + i * stepMicros;
  }
  return bars;
}

Bytes HistoryHeadBytes(const HistoryHead& head) {
  Bytes out;
  out.reserve(113);
  AppendLE64(out, head.requestId);
  AppendSymbol(out, head.symbol);
  AppendU8(out, head.responseType);
  AppendU8(out, head.symbolStatus);
  AppendLE32(out, head.recordCount);
  out.insert(out.end(), 64, 0xEE);
  return out;
}

void AppendBar(Bytes& out, const WireBar& bar) {
  AppendPriceField(out, bar.open);
  AppendPriceField(out, bar.high);
  AppendPriceField(out, bar.low);
  AppendPriceField(out, bar.close);
  AppendLE64(out, bar.volume);
  AppendLE64(out, bar.time);
}

Bytes BarHistoryBody(const HistoryHead& head, const std::vector<WireBar>& bars) {
  Bytes out = HistoryHeadBytes(head);
  out.reserve(out.size() + 36 * bars.size());
  for (const WireBar& b : bars) AppendBar(out, b);
  return out;
}

// --- ticks ---

std::vector<WireTick> GenerateTicks(size_t n, uint64_t seed, uint64_t firstTime) {
  std::vector<WireTick> ticks(n);
  Rng rng(seed);
  WireTick trade, quote;
  trade.kind = 1;
  quote.kind = 2;
  trade.time = quote.time = firstTime;
  bool tradeSeen = false, quoteSeen = false;
  for (size_t i = 0; i < n; ++i) {
    const bool isTrade = rng.Below(3) == 0;
    WireTick& t = isTrade ? trade : quote;
    bool& seen = isTrade ? tradeSeen : quoteSeen;
    // Half the records repeat their kind's time; the others move it on.
    if (rng.Below(2) == 0) t.time += rng.Below(2'000'000);
    t.index = i;
    auto change = [&]() { return !seen || rng.Below(3) == 0; };
    if (isTrade) {
      if (change()) t.last = RandomPrice(rng, kCodes[rng.Below(sizeof kCodes)]);
      if (change()) t.lastSize = rng.Next() >> rng.Below(32);
      if (change()) t.lastExchange = static_cast<uint8_t>(rng.Below(256));
      if (change()) t.conditions = static_cast<uint32_t>(rng.Next());
    } else {
      if (change()) t.bid = RandomPrice(rng, 2);
      if (change()) t.ask = RandomPrice(rng, 2);
      if (change()) t.bidSize = rng.Next() >> rng.Below(32);
      if (change()) t.askSize = rng.Next() >> rng.Below(32);
      if (change()) t.bidExchange = static_cast<uint8_t>(rng.Below(256));
      if (change()) t.askExchange = static_cast<uint8_t>(rng.Below(256));
      if (change()) t.quoteCondition = static_cast<uint8_t>(rng.Below(256));
    }
    seen = true;
    ticks[i] = t;
  }
  return ticks;
}

void AppendTickRecord(Bytes& out, const WireTick& t, uint64_t delta, uint8_t mask) {
  using namespace tickmask;
  AppendU8(out, t.kind);
  AppendVarUInt(out, delta);
  AppendVarUInt(out, t.index);
  AppendU8(out, mask);
  auto price = [&](const WirePrice& p) {
    AppendVarUInt(out, p.mantissa);
    AppendU8(out, p.code);
  };
  if (t.kind == 1) {
    if (mask & kTradePrice) price(t.last);
    if (mask & kTradeSize) AppendVarUInt(out, t.lastSize);
    if (mask & kTradeExchange) AppendU8(out, t.lastExchange);
    if (mask & kTradeConditions) AppendVarUInt(out, t.conditions);
  } else if (t.kind == 2) {
    if (mask & kQuoteBid) price(t.bid);
    if (mask & kQuoteAsk) price(t.ask);
    if (mask & kQuoteBidSize) AppendVarUInt(out, t.bidSize);
    if (mask & kQuoteAskSize) AppendVarUInt(out, t.askSize);
    if (mask & kQuoteBidExchange) AppendU8(out, t.bidExchange);
    if (mask & kQuoteAskExchange) AppendU8(out, t.askExchange);
    if (mask & kQuoteCondition) AppendU8(out, t.quoteCondition);
  }
}

Bytes EncodeTicks(const std::vector<WireTick>& ticks, bool fullMasks) {
  using namespace tickmask;
  Bytes out;
  out.reserve(ticks.size() * 12);
  WireTick prevTrade, prevQuote;  // all zero, as the client's templates start
  for (const WireTick& t : ticks) {
    if (t.kind != 1 && t.kind != 2) {
      AppendTickRecord(out, t, 0, 0);
      continue;
    }
    WireTick& prev = t.kind == 1 ? prevTrade : prevQuote;
    uint8_t mask = 0;
    if (t.kind == 1) {
      if (fullMasks || !SamePrice(t.last, prev.last)) mask |= kTradePrice;
      if (fullMasks || t.lastSize != prev.lastSize) mask |= kTradeSize;
      if (fullMasks || t.lastExchange != prev.lastExchange) mask |= kTradeExchange;
      if (fullMasks || t.conditions != prev.conditions) mask |= kTradeConditions;
    } else {
      if (fullMasks || !SamePrice(t.bid, prev.bid)) mask |= kQuoteBid;
      if (fullMasks || !SamePrice(t.ask, prev.ask)) mask |= kQuoteAsk;
      if (fullMasks || t.bidSize != prev.bidSize) mask |= kQuoteBidSize;
      if (fullMasks || t.askSize != prev.askSize) mask |= kQuoteAskSize;
      if (fullMasks || t.bidExchange != prev.bidExchange) mask |= kQuoteBidExchange;
      if (fullMasks || t.askExchange != prev.askExchange) mask |= kQuoteAskExchange;
      if (fullMasks || t.quoteCondition != prev.quoteCondition) mask |= kQuoteCondition;
    }
    // Times never go back within a kind: the differences are unsigned.
    const uint64_t delta = t.time >= prev.time ? t.time - prev.time : 0;
    AppendTickRecord(out, t, delta, mask);
    const uint64_t running = prev.time + delta;
    prev = t;
    prev.time = running;  // what the client's running time now is
  }
  return out;
}

Bytes TickHistoryBody(const HistoryHead& head, const std::vector<WireTick>& ticks, bool fullMasks) {
  Bytes out = HistoryHeadBytes(head);
  const Bytes records = EncodeTicks(ticks, fullMasks);
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// --- snapshots ---

Bytes LegsValue(const std::vector<WireLeg>& legs, size_t extra) {
  Bytes array;
  for (const WireLeg& l : legs) {
    AppendSymbol(array, l.symbol);
    AppendU8(array, l.attribute1);
    AppendU8(array, l.attribute2);
    AppendPriceField(array, l.price1);
    AppendPriceField(array, l.price2);
  }
  for (size_t i = 0; i < extra; ++i) array.push_back(static_cast<uint8_t>(0xA0 + i));
  return ByteArrayValue(array);
}

Bytes ByteValue(uint8_t v) { return Bytes{v}; }
Bytes ByteArrayValue(const Bytes& bytes) {
  Bytes out;
  AppendLE32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}
Bytes U32Value(uint32_t v) {
  Bytes out;
  AppendLE32(out, v);
  return out;
}
Bytes U64Value(uint64_t v) {
  Bytes out;
  AppendLE64(out, v);
  return out;
}
Bytes DoubleValue(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return U64Value(bits);
}
Bytes PriceValue(WirePrice p) {
  Bytes out;
  AppendPriceField(out, p);
  return out;
}
Bytes StringValue(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}
Bytes UnicodeValue(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) AppendLE16(out, static_cast<uint16_t>(c));
  AppendLE16(out, 0);
  return out;
}
Bytes DateTimeValue(uint64_t epochMicros) { return U64Value(epochMicros); }

SnapshotItem GenerateSnapshotItem(uint16_t column, size_t symbolIndex, uint64_t seed) {
  Rng rng(seed * 1'000'003 + column * 7919 + symbolIndex);
  SnapshotItem item;
  item.column = column;
  if (column == 807) {
    item.dataType = 2;
    std::vector<WireLeg> legs(3);
    for (size_t i = 0; i < legs.size(); ++i) {
      legs[i].symbol = MakeWireSymbol("LEG" + std::to_string(i + 1), 2, 5, 1);
      legs[i].attribute1 = static_cast<uint8_t>(i + 1);
      legs[i].attribute2 = static_cast<uint8_t>(rng.Below(256));
      legs[i].price1 = WirePrice{rng.Below(100000), 2};
      legs[i].price2 = WirePrice{rng.Below(100000), 22};
    }
    item.value = LegsValue(legs, 10);
    return item;
  }
  // Every thirteenth column is not available: it has no value.
  if (column % 13 == 12) {
    item.status = 3;
    item.dataType = static_cast<uint8_t>(1 + column % 11);
    return item;
  }
  item.dataType = static_cast<uint8_t>(1 + column % 11);
  switch (item.dataType) {
    case 1:
      item.value = ByteValue(static_cast<uint8_t>(rng.Below(256)));
      break;
    case 2: {
      Bytes b(rng.Below(20));
      for (auto& x : b) x = static_cast<uint8_t>(rng.Below(256));
      item.value = ByteArrayValue(b);
      break;
    }
    case 3:
    case 5:
      item.value = U32Value(static_cast<uint32_t>(rng.Next()));
      break;
    case 4:
    case 6:
      item.value = U64Value(rng.Next());
      break;
    case 7:
      item.value = PriceValue(WirePrice{rng.Below(10'000'000), kCodes[rng.Below(sizeof kCodes)]});
      break;
    case 8:
      item.value = StringValue("text " + std::to_string(rng.Below(100000)));
      break;
    case 9:
      item.value = UnicodeValue(u"\u00c4nderung \u20ac" + std::u16string(rng.Below(5), u'x'));
      break;
    case 10:
      item.value = DateTimeValue(kDefaultFirstTime + rng.Below(1'000'000'000));
      break;
    case 11:
      item.value = DoubleValue(static_cast<double>(rng.Below(1'000'000)) / 64.0);
      break;
  }
  return item;
}

Bytes SnapshotBody(uint64_t requestId, uint8_t responseType,
                   const std::vector<SnapshotBlock>& blocks, int symbolCount) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendU8(out, responseType);
  AppendLE16(out, static_cast<uint16_t>(symbolCount < 0 ? blocks.size() : symbolCount));
  for (const SnapshotBlock& b : blocks) {
    AppendSymbol(out, b.symbol);
    AppendU8(out, b.status);
    AppendLE16(out, static_cast<uint16_t>(b.itemCount < 0 ? b.items.size() : b.itemCount));
    for (const SnapshotItem& item : b.items) {
      AppendLE16(out, item.column);
      AppendU8(out, item.status);
      AppendU8(out, item.dataType);
      if (item.status == 1) out.insert(out.end(), item.value.begin(), item.value.end());
    }
  }
  return out;
}

// --- requests ---

HistoryRequest ParseHistoryRequest(uint16_t type, const Bytes& body) {
  HistoryRequest r;
  r.type = type;
  r.body = body;
  const uint8_t* p = body.data();
  if (type == kBarRequest || type == kTickRequest) {
    const size_t size = type == kBarRequest ? 131 : 130;
    if (body.size() != size) return r;
    std::memcpy(r.symbol.data(), p, 35);
    r.requestId = LoadLE64(p + 35);
    if (type == kBarRequest) {
      r.barType = p[43];
      r.cursorType = p[44];
      r.minutes = p[45];
      r.extendedHours = p[46];
      r.recordCount = LoadLE32(p + 47);
      r.beginTime = LoadLE64(p + 51);
      r.endTime = LoadLE64(p + 59);
    } else {
      r.includeQuotes = p[43];
      r.includeTrades = p[44];
      r.cursorType = p[45];
      r.recordCount = LoadLE32(p + 46);
      r.beginTime = LoadLE64(p + 50);
      r.endTime = LoadLE64(p + 58);
    }
    r.wellFormed = true;
  } else if (type == kSnapshotRequest) {
    if (body.size() < 12) return r;
    r.requestId = LoadLE64(p);
    const uint16_t n = LoadLE16(p + 8);
    const uint16_t m = LoadLE16(p + 10);
    if (body.size() != 12 + 35u * n + 2u * m) return r;
    for (uint16_t i = 0; i < n; ++i) {
      WireSymbol s;
      std::memcpy(s.data(), p + 12 + 35 * i, 35);
      r.symbols.push_back(s);
    }
    for (uint16_t i = 0; i < m; ++i) r.columns.push_back(LoadLE16(p + 12 + 35 * n + 2 * i));
    r.wellFormed = true;
  }
  return r;
}

// --- the service ---

HistoryService::HistoryService(Server& server) : server_(server) {
  for (uint16_t type : {kBarRequest, kTickRequest, kSnapshotRequest}) {
    server_.SetHandler(type, [this](int connection, const ReceivedFrame& frame) {
      return Answer(connection, frame);
    });
  }
}

HistoryService::~HistoryService() {
  for (uint16_t type : {kBarRequest, kTickRequest, kSnapshotRequest}) server_.ClearHandler(type);
}

void HistoryService::SetSeed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  seed_ = seed;
}
void HistoryService::SetBarCount(int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  barCount_ = n;
}
void HistoryService::SetTickCount(int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  tickCount_ = n;
}
void HistoryService::SetResult(uint8_t responseType, uint8_t symbolStatus) {
  std::lock_guard<std::mutex> lock(mutex_);
  responseType_ = responseType;
  symbolStatus_ = symbolStatus;
}
void HistoryService::SetScript(uint16_t requestType, Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[requestType] = std::move(script);
}
void HistoryService::ClearScript(uint16_t requestType) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.erase(requestType);
}

std::vector<HistoryRequest> HistoryService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}
size_t HistoryService::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

namespace {

uint64_t BarStep(const HistoryRequest& r) {
  if (r.barType == 1) return kDay;
  if (r.barType == 2) return 7 * kDay;
  return (r.minutes == 0 ? 1 : r.minutes) * kMinute;
}

}  // namespace

size_t HistoryService::BarsFor(const HistoryRequest& r) const {
  if (barCount_ >= 0) return static_cast<size_t>(barCount_);
  size_t n = r.recordCount;
  if (n == 0 && r.endTime > r.beginTime) n = (r.endTime - r.beginTime) / BarStep(r) + 1;
  return std::min(n, kMaxGenerated);
}

size_t HistoryService::TicksFor(const HistoryRequest& r) const {
  if (tickCount_ >= 0) return static_cast<size_t>(tickCount_);
  const size_t n = r.recordCount != 0 ? r.recordCount : 1000;
  return std::min(n, kMaxGenerated);
}

Bytes HistoryService::GeneratedAnswer(const HistoryRequest& r) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t seed = seed_;
  const uint8_t responseType = responseType_, symbolStatus = symbolStatus_;
  if (r.type == kBarRequest || r.type == kTickRequest) {
    const bool bars = r.type == kBarRequest;
    const size_t n = bars ? BarsFor(r) : TicksFor(r);
    Cached& cache = bars ? bars_ : ticks_;
    const uint64_t first = r.beginTime != 0 ? r.beginTime : kDefaultFirstTime;
    const uint64_t step = bars ? BarStep(r) : 0;
    std::shared_ptr<const Bytes> body;
    if (cache.body && cache.seed == seed && cache.n == n && cache.first == first &&
        cache.step == step && cache.responseType == responseType &&
        cache.symbolStatus == symbolStatus) {
      body = cache.body;
    }
    lock.unlock();
    if (!body) {
      HistoryHead head;
      head.responseType = responseType;
      head.symbolStatus = symbolStatus;
      head.recordCount = static_cast<uint32_t>(n);
      body = std::make_shared<const Bytes>(
          bars ? BarHistoryBody(head, GenerateBars(n, seed, first, step))
               : TickHistoryBody(head, GenerateTicks(n, seed, first)));
      lock.lock();
      cache = Cached{seed, n, first, step, responseType, symbolStatus, body};
      lock.unlock();
    }
    Bytes out = *body;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(r.requestId >> (8 * i));
    std::memcpy(out.data() + 8, r.symbol.data(), 35);
    return out;
  }
  lock.unlock();
  // Snapshots: one block per symbol asked for, one item per column. A symbol
  // whose text begins with "BAD" is invalid and has no item.
  std::vector<SnapshotBlock> blocks;
  for (size_t i = 0; i < r.symbols.size(); ++i) {
    SnapshotBlock b;
    b.symbol = r.symbols[i];
    if (std::memcmp(b.symbol.data(), "BAD", 3) == 0) {
      b.status = 2;
    } else {
      b.status = symbolStatus;
      for (uint16_t c : r.columns) b.items.push_back(GenerateSnapshotItem(c, i, seed));
    }
    blocks.push_back(std::move(b));
  }
  return SnapshotBody(r.requestId, responseType,
                      responseType == 1 ? blocks : std::vector<SnapshotBlock>{},
                      responseType == 1 ? -1 : 0);
}

std::vector<Reply> HistoryService::Answer(int connection, const ReceivedFrame& frame) {
  HistoryRequest r = ParseHistoryRequest(frame.type, frame.body);
  r.connection = connection;
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(r);
    auto it = scripts_.find(frame.type);
    if (it != scripts_.end()) script = it->second;
  }
  if (script) return script(r);
  if (!r.wellFormed) return {};
  Reply reply;
  reply.type = frame.type == kBarRequest    ? kBarAnswer
               : frame.type == kTickRequest ? kTickAnswer
                                            : kSnapshotAnswer;
  reply.body = GeneratedAnswer(r);
  return {reply};
}

}  // namespace qvsim
