// The automation server's symbol text: one _QVSYMBOL and its text form
// (prefix, symbol, "@" exchange, "/" country), used by the request methods
// to read what clients pass and by the event handlers to render answers.
//
// Plain C++ over the client library's exported record, so that it builds and
// is tested on every platform the library builds on.
#ifndef QUORVEL_FEED_QVSYMBOL_H
#define QUORVEL_FEED_QVSYMBOL_H

#include <ctime>

#include "QuorvelServerAPI.h"

class QVSymbol {
 public:
  static constexpr size_t kTextUnits = 30;

  QVSymbol();
  QVSymbol(const QVSymbol& other);
  QVSymbol& operator=(const QVSymbol& other);
  explicit QVSymbol(const _QVSYMBOL& symbol);
  explicit QVSymbol(const _QVSYMBOL* symbol);
  QVSymbol& operator=(const _QVSYMBOL& symbol);
  explicit QVSymbol(const QVWSTRING& text);
  explicit QVSymbol(const QVWCHAR* text);
  QVSymbol(const QVWSTRING& text, uint8_t symbolType);
  // No parsing and no change of case: the text as it stands and the three
  // bytes given.
  QVSymbol(const QVWSTRING& text, uint8_t symbolType, uint8_t exchange, uint8_t country);
  virtual ~QVSymbol();

  void ParseText(const QVWSTRING& text);
  QVWSTRING FormatText(bool prefix, bool exchange, bool country) const;

  _QVSYMBOL* CopyTo(_QVSYMBOL* out) const;
  const _QVSYMBOL* GetSymbol() const { return &symbol_; }

  QVWSTRING GetSymbolText() const;
  void SetText(const QVWSTRING& text);
  uint8_t GetType() const { return symbol_.symbolType; }
  void SetType(uint8_t symbolType) { symbol_.symbolType = symbolType; }
  uint8_t GetExchange() const { return symbol_.exchange; }
  void SetExchange(uint8_t exchange) { symbol_.exchange = exchange; }
  uint8_t GetCountry() const { return symbol_.country; }
  void SetCountry(uint8_t country) { symbol_.country = country; }
  void Clear();
  bool HasText() const { return symbol_.symbol[0] != 0; }
  void NormalizeCase();

  // Option helpers; each gives false, 0, 0.0, an empty text or the zero time
  // for a symbol that is not a stock or future option.
  bool HasExpirationDay() const;
  bool IsWeeklyOption() const;
  QVWCHAR GetOptionType() const;
  double GetStrikePrice() const;
  // The expiry day at 23:59:59 local time; 0 when the symbol carries no
  // usable date.
  std::time_t GetExpirationDate() const;
  QVWSTRING GetUnderlying() const;
  void MakeOptionSymbol(uint8_t symbolType, const QVWSTRING& underlying, std::time_t expiration,
                        QVWCHAR callOrPut, double strike);

  static QVWSTRING ToKeyText(const QVSymbol& symbol);
  static QVWSTRING ToKeyText(const _QVSYMBOL& symbol);
  static QVSymbol FromKeyText(const QVWSTRING& keyText);

  static QVWCHAR TypeToPrefix(uint8_t symbolType);
  static uint8_t PrefixToType(QVWCHAR prefix);

  bool operator<(const QVSymbol& other) const;
  bool operator==(const QVSymbol& other) const;
  bool operator!=(const QVSymbol& other) const;

 private:
  // Units of the stored text: up to its first zero, at most 30.
  size_t TextLength() const;
  // Position of the first "_" of the stored text, or kTextUnits.
  size_t FirstUnderscore() const;
  bool IsOption() const;
  QVWCHAR At(size_t i) const { return i < kTextUnits ? symbol_.symbol[i] : QVWCHAR(0); }

  _QVSYMBOL symbol_;
};

#endif  // QUORVEL_FEED_QVSYMBOL_H
