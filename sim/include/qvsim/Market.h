// The market the qvsim program serves: every symbol trades around a level
// of its own, and its quotes, trades, book entries, bars and ticks all
// follow one price path in time, so that an application sees the same scale
// wherever it looks. Prices have two decimals (precision code 2).
//
// The path is a function of the symbol, the seed and the time alone: the
// same request gives the same answer, and a bar, the ticks inside it and
// the quote of that moment agree however they were asked for.
#ifndef QVSIM_MARKET_H
#define QVSIM_MARKET_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qvsim/HistoryService.h"
#include "qvsim/QuoteService.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

// Microseconds since 1970-01-01 by the system's clock.
uint64_t SystemEpochMicros();

class Market {
 public:
  using EpochClock = std::function<uint64_t()>;
  // An empty clock is the system's.
  explicit Market(uint64_t seed = 1, EpochClock now = EpochClock());

  uint64_t Now() const;

  // The level the symbol's path moves around, in cents: from 5.00 to
  // 500.00, from the symbol's bytes alone. The path stays within 7 % of it.
  static uint32_t LevelCents(const WireSymbol& symbol);
  // The path's middle price at a time, in cents.
  uint32_t MidCents(const WireSymbol& symbol, uint64_t epochMicros) const;

  // The bar of [start, start + stepMicros): open at its start, close at its
  // end, high and low the extremes of the path in between.
  WireBar Bar(const WireSymbol& symbol, uint64_t start, uint64_t stepMicros) const;
  std::vector<WireBar> Bars(const WireSymbol& symbol, uint64_t firstStart, uint64_t stepMicros,
                            size_t n) const;
  // n trades and quotes (as asked) with times from first to last, never
  // going back; quotes straddle the path, trades print between them.
  std::vector<WireTick> Ticks(const WireSymbol& symbol, uint64_t first, uint64_t last, size_t n,
                              bool trades, bool quotes) const;

  // The stream's quote and trade of the symbol at a time (all fields set).
  QuoteFields Quote(const WireSymbol& symbol, uint64_t epochMicros) const;
  TradeFields Trade(const WireSymbol& symbol, uint64_t epochMicros) const;
  // A book entry `depth` steps away from the path on a side (1 bid, 2 ask).
  WirePrice BookPrice(const WireSymbol& symbol, uint64_t epochMicros, uint8_t side,
                      uint32_t depth) const;

  // Answers to bar (3) and tick (5) history requests, in the time range the
  // request asks for: from begin to end; from a start onwards for a count;
  // for a count alone, the latest bars (ticks) before now. An ill-formed
  // request gets none.
  std::vector<Reply> AnswerBars(const HistoryRequest& request) const;
  std::vector<Reply> AnswerTicks(const HistoryRequest& request) const;

 private:
  uint64_t Hash(const WireSymbol& symbol, uint64_t salt) const;
  double Mid(const WireSymbol& symbol, uint64_t epochMicros) const;
  uint32_t SpreadCents(uint32_t mid) const;

  uint64_t seed_;
  EpochClock now_;
};

}  // namespace qvsim

#endif  // QVSIM_MARKET_H
