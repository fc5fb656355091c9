// The simulated market: one price path per symbol, and the quotes, trades,
// book entries, bars and ticks read from it.
#include "qvsim/Market.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace qvsim {

namespace {

constexpr uint16_t kBarRequest = 3, kBarAnswer = 4;
constexpr uint16_t kTickRequest = 5, kTickAnswer = 6;
constexpr size_t kMaxGenerated = 5'000'000;
constexpr size_t kDefaultTicks = 1000;
constexpr uint64_t kSecond = 1'000'000ULL;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kDay = 86'400 * kSecond;
// Ticks asked for by count come this far apart on average.
constexpr uint64_t kTickGap = kSecond / 2;
constexpr uint8_t kCents = 2;
constexpr double kTwoPi = 6.283185307179586;
// Periods of the path's three waves, in seconds, and their sizes relative
// to the level; with the per-second jitter the path stays within 6.1 % of
// the level.
constexpr double kPeriods[3] = {41 * 86'400.0, 5.3 * 86'400.0, 97 * 60.0};
constexpr double kSizes[3] = {0.04, 0.015, 0.005};
constexpr double kJitter = 0.001;
constexpr uint8_t kExchanges[] = {'Q', 'N', 'P', 'Z', 'K'};

// splitmix64's finaliser: a well-spread hash of a 64-bit value.
uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// [0, 1) from a hash.
double Unit(uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

uint64_t SymbolHash(const WireSymbol& symbol) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (uint8_t b : symbol) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

WirePrice Cents(uint32_t cents) { return WirePrice{cents, kCents}; }

uint64_t BarStep(const HistoryRequest& r) {
  if (r.barType == 1) return kDay;
  if (r.barType == 2) return 7 * kDay;
  return (r.minutes == 0 ? 1 : r.minutes) * kMinute;
}

// Shares a bar of this length trades in a typical minute's multiples: a
// day is a session of 390 minutes, a week five of them.
uint64_t TradingMinutes(uint64_t step) {
  if (step < kDay) return std::max<uint64_t>(1, step / kMinute);
  return 390 * std::max<uint64_t>(1, step / kDay * 5 / 7);
}

// The i-th of n times spread over [first, last], without overflow.
uint64_t Spread(uint64_t first, uint64_t last, size_t i, size_t n) {
  const uint64_t span = last - first;
  return first + span / n * i + span % n * i / n;
}

HistoryHead HeadFor(const HistoryRequest& r, size_t n) {
  HistoryHead head;
  head.requestId = r.requestId;
  head.symbol = r.symbol;
  head.recordCount = static_cast<uint32_t>(n);
  return head;
}

}  // namespace

uint64_t SystemEpochMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

Market::Market(uint64_t seed, EpochClock now)
    : seed_(seed), now_(now ? std::move(now) : EpochClock(&SystemEpochMicros)) {}

uint64_t Market::Now() const { return now_(); }

uint64_t Market::Hash(const WireSymbol& symbol, uint64_t salt) const {
  return Mix(SymbolHash(symbol) ^ Mix(seed_ * 0x100000001B3ULL + salt));
}

uint32_t Market::LevelCents(const WireSymbol& symbol) {
  // Spread evenly in proportion: as many symbols near 5 as near 50 or 500.
  const double u = Unit(Mix(SymbolHash(symbol)));
  return static_cast<uint32_t>(std::lround(500.0 * std::pow(100.0, u)));
}

double Market::Mid(const WireSymbol& symbol, uint64_t epochMicros) const {
  const double seconds = static_cast<double>(epochMicros) / static_cast<double>(kSecond);
  double x = 0;
  for (int i = 0; i < 3; ++i) {
    const double phase = kTwoPi * Unit(Hash(symbol, 10 + static_cast<uint64_t>(i)));
    x += kSizes[i] * std::sin(kTwoPi * seconds / kPeriods[i] + phase);
  }
  const uint64_t second = epochMicros / kSecond;
  x += kJitter * (2 * Unit(Mix(Hash(symbol, 20) ^ second)) - 1);
  return LevelCents(symbol) * (1 + x);
}

uint32_t Market::MidCents(const WireSymbol& symbol, uint64_t epochMicros) const {
  return static_cast<uint32_t>(std::max(1L, std::lround(Mid(symbol, epochMicros))));
}

uint32_t Market::SpreadCents(uint32_t mid) const { return std::max<uint32_t>(1, mid / 5000); }

WireBar Market::Bar(const WireSymbol& symbol, uint64_t start, uint64_t stepMicros) const {
  constexpr int kSamples = 16;
  const uint64_t end = start + (stepMicros > 0 ? stepMicros - 1 : 0);
  WireBar bar;
  bar.time = start;
  const uint32_t open = MidCents(symbol, start);
  const uint32_t close = MidCents(symbol, end);
  uint32_t high = std::max(open, close), low = std::min(open, close);
  for (int k = 1; k < kSamples; ++k) {
    const uint32_t p = MidCents(symbol, start + (end - start) / kSamples * k);
    high = std::max(high, p);
    low = std::min(low, p);
  }
  bar.open = Cents(open);
  bar.close = Cents(close);
  bar.high = Cents(high);
  bar.low = Cents(low);
  // Round lots: a few hundred to some twenty thousand shares a minute.
  const uint64_t perMinute = 300 + Hash(symbol, 30) % 20'000;
  const double busy = 0.5 + Unit(Mix(Hash(symbol, 31) ^ start));
  const uint64_t shares =
      static_cast<uint64_t>(static_cast<double>(perMinute * TradingMinutes(stepMicros)) * busy);
  bar.volume = std::max<uint64_t>(100, shares / 100 * 100);
  return bar;
}

std::vector<WireBar> Market::Bars(const WireSymbol& symbol, uint64_t firstStart,
                                  uint64_t stepMicros, size_t n) const {
  std::vector<WireBar> bars;
  bars.reserve(n);
  for (size_t i = 0; i < n; ++i)
    bars.push_back(Bar(symbol, firstStart + i * stepMicros, stepMicros));
  return bars;
}

QuoteFields Market::Quote(const WireSymbol& symbol, uint64_t epochMicros) const {
  const uint32_t mid = MidCents(symbol, epochMicros);
  const uint32_t spread = SpreadCents(mid);
  const uint64_t h = Mix(Hash(symbol, 40) ^ epochMicros);
  QuoteFields q;
  q.bidPrice = Cents(std::max<uint32_t>(1, mid - spread / 2));
  q.askPrice = Cents(q.bidPrice.mantissa + spread);
  q.bidSize = 100 * (1 + static_cast<uint32_t>(h % 20));
  q.askSize = 100 * (1 + static_cast<uint32_t>(h / 20 % 20));
  q.bidExchange = kExchanges[h / 400 % sizeof kExchanges];
  q.askExchange = kExchanges[h / 2000 % sizeof kExchanges];
  return q;
}

TradeFields Market::Trade(const WireSymbol& symbol, uint64_t epochMicros) const {
  const QuoteFields q = Quote(symbol, epochMicros);
  const uint64_t h = Mix(Hash(symbol, 50) ^ epochMicros);
  const uint32_t spread = q.askPrice.mantissa - q.bidPrice.mantissa;
  TradeFields t;
  // At the bid, at the ask or in between.
  t.tradePrice = Cents(q.bidPrice.mantissa + static_cast<uint32_t>(h % (spread + 1)));
  // Mostly round lots, now and then an odd lot.
  t.tradeSize = h / 64 % 5 == 0 ? 1 + static_cast<uint32_t>(h / 8 % 99)
                                : 100 * (1 + static_cast<uint32_t>(h / 8 % 10));
  t.tradeExchange = kExchanges[h / 1024 % sizeof kExchanges];
  t.tradeFlags = 3;  // regular market last price and volume
  return t;
}

WirePrice Market::BookPrice(const WireSymbol& symbol, uint64_t epochMicros, uint8_t side,
                            uint32_t depth) const {
  const QuoteFields q = Quote(symbol, epochMicros);
  if (side == 1) return Cents(q.bidPrice.mantissa > depth ? q.bidPrice.mantissa - depth : 1);
  return Cents(q.askPrice.mantissa + depth);
}

std::vector<WireTick> Market::Ticks(const WireSymbol& symbol, uint64_t first, uint64_t last,
                                    size_t n, bool trades, bool quotes) const {
  std::vector<WireTick> ticks;
  if (n == 0 || (!trades && !quotes)) return ticks;
  if (last < first) last = first;
  ticks.reserve(n);
  const uint64_t gap = (last - first) / n;
  uint64_t previous = first;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = Mix(Hash(symbol, 60) ^ i);
    uint64_t t = Spread(first, last, i, n) + (gap > 0 ? h % gap : 0);
    t = std::min(std::max(t, previous), last);
    previous = t;
    WireTick tick;
    tick.time = t;
    tick.index = i;
    // With both kinds, one record in three is a trade.
    tick.kind = trades && (!quotes || h / 7 % 3 == 0) ? 1 : 2;
    if (tick.kind == 1) {
      const TradeFields f = Trade(symbol, t);
      tick.last = f.tradePrice;
      tick.lastSize = f.tradeSize;
      tick.lastExchange = f.tradeExchange;
    } else {
      const QuoteFields f = Quote(symbol, t);
      tick.bid = f.bidPrice;
      tick.ask = f.askPrice;
      tick.bidSize = f.bidSize;
      tick.askSize = f.askSize;
      tick.bidExchange = f.bidExchange;
      tick.askExchange = f.askExchange;
    }
    ticks.push_back(tick);
  }
  return ticks;
}

std::vector<Reply> Market::AnswerBars(const HistoryRequest& r) const {
  if (!r.wellFormed || r.type != kBarRequest) return {};
  const uint64_t step = BarStep(r);
  size_t n = r.recordCount;
  uint64_t first = r.beginTime;
  if (r.beginTime != 0 && r.recordCount == 0) {
    // From begin to end: every bar that starts in the range.
    n = r.endTime >= r.beginTime ? (r.endTime - r.beginTime) / step + 1 : 0;
  } else if (r.beginTime == 0) {
    // The latest whole bars, the last one ending by now.
    const uint64_t current = Now() / step * step;
    const uint64_t lastStart = current >= step ? current - step : 0;
    n = std::min<uint64_t>(n, lastStart / step + 1);
    first = n == 0 ? 0 : lastStart - (n - 1) * step;
  }
  n = std::min(n, kMaxGenerated);
  Reply reply;
  reply.type = kBarAnswer;
  reply.body = BarHistoryBody(HeadFor(r, n), Bars(r.symbol, first, step, n));
  return {reply};
}

std::vector<Reply> Market::AnswerTicks(const HistoryRequest& r) const {
  if (!r.wellFormed || r.type != kTickRequest) return {};
  size_t n = std::min<size_t>(r.recordCount != 0 ? r.recordCount : kDefaultTicks, kMaxGenerated);
  uint64_t first = r.beginTime, last = 0;
  if (r.beginTime != 0 && r.recordCount == 0) {
    last = std::max(r.endTime, r.beginTime);
  } else if (r.beginTime != 0) {
    last = r.beginTime + n * kTickGap;
  } else {
    last = Now();
    first = last > n * kTickGap ? last - n * kTickGap : 0;
  }
  const std::vector<WireTick> ticks =
      Ticks(r.symbol, first, last, n, r.includeTrades != 0, r.includeQuotes != 0);
  Reply reply;
  reply.type = kTickAnswer;
  reply.body = TickHistoryBody(HeadFor(r, ticks.size()), ticks);
  return {reply};
}

}  // namespace qvsim
