// Text form of a symbol. Every routine works on the 30 units of the record
// with explicit bounds: a stored text of exactly 30 units has no terminating
// zero, and nothing here reads past the field or depends on the locale.
#include "QVSymbol.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <cstring>
#include <locale>
#include <sstream>

namespace {

constexpr size_t kUnits = QVSymbol::kTextUnits;
// An underscore at this place or later leaves no room for the day's two
// characters inside the field.
constexpr size_t kLastUsableUnderscore = 23;

bool IsDigit(QVWCHAR c) { return c >= '0' && c <= '9'; }
bool IsLower(QVWCHAR c) { return c >= 'a' && c <= 'z'; }
uint8_t Low8(QVWCHAR c) { return static_cast<uint8_t>(static_cast<uint32_t>(c) & 0xFF); }

// The runtime's integer reading of a short field: blanks, a sign, digits up
// to the first other character.
int ReadInt(const QVWCHAR* text, size_t count) {
  size_t i = 0;
  while (i < count && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < count && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < count && IsDigit(text[i]) && value < 100000000; ++i)
    value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

// A decimal number in the manner of the runtime's floating-point reading,
// but always with "." as the decimal point.
double ReadDouble(const QVWCHAR* text, size_t count) {
  std::string narrow;
  size_t i = 0;
  while (i < count && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  for (; i < count && text[i] > 0 && text[i] < 0x80; ++i)
    narrow.push_back(static_cast<char>(text[i]));
  std::istringstream in(narrow);
  in.imbue(std::locale::classic());
  double value = 0.0;
  if (!(in >> value)) return 0.0;
  return value;
}

QVWSTRING Widen(const std::string& text) {
  QVWSTRING out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<QVWCHAR>(static_cast<unsigned char>(c)));
  return out;
}

const QVWCHAR* PrefixOf(uint8_t symbolType) {
  static const QVWCHAR kIndex[] = {'$', 0};
  static const QVWCHAR kOption[] = {'.', 0};
  static const QVWCHAR kCurrency[] = {'#', 0};
  static const QVWCHAR kFuture[] = {'/', 0};
  static const QVWCHAR kFutureOption[] = {'.', '/', 0};
  static const QVWCHAR kSpread[] = {'&', 0};
  static const QVWCHAR kNone[] = {0};
  switch (symbolType) {
    case 'I':
      return kIndex;
    case 'O':
      return kOption;
    case 'C':
      return kCurrency;
    case 'F':
      return kFuture;
    case 'P':
      return kFutureOption;
    case 'D':
      return kSpread;
    default:
      return kNone;
  }
}

void StoreText(_QVSYMBOL& symbol, const QVWCHAR* text, size_t length) {
  std::memset(symbol.symbol, 0, sizeof symbol.symbol);
  const size_t n = length < kUnits ? length : kUnits;
  for (size_t i = 0; i < n; ++i) symbol.symbol[i] = text[i];
}

}  // namespace

QVSymbol::QVSymbol() { Clear(); }
QVSymbol::QVSymbol(const QVSymbol& other) : symbol_(other.symbol_) {}
QVSymbol& QVSymbol::operator=(const QVSymbol& other) {
  symbol_ = other.symbol_;
  return *this;
}
QVSymbol::QVSymbol(const _QVSYMBOL& symbol) : symbol_(symbol) {}
QVSymbol::QVSymbol(const _QVSYMBOL* symbol) {
  if (symbol != nullptr) {
    symbol_ = *symbol;
  } else {
    Clear();
  }
}
QVSymbol& QVSymbol::operator=(const _QVSYMBOL& symbol) {
  symbol_ = symbol;
  return *this;
}
QVSymbol::QVSymbol(const QVWSTRING& text) { ParseText(text); }
QVSymbol::QVSymbol(const QVWCHAR* text) {
  ParseText(text != nullptr ? QVWSTRING(text) : QVWSTRING());
}
QVSymbol::QVSymbol(const QVWSTRING& text, uint8_t symbolType) {
  ParseText(text);
  symbol_.symbolType = symbolType;
}
QVSymbol::QVSymbol(const QVWSTRING& text, uint8_t symbolType, uint8_t exchange, uint8_t country) {
  Clear();
  StoreText(symbol_, text.data(), text.size());
  symbol_.symbolType = symbolType;
  symbol_.exchange = exchange;
  symbol_.country = country;
}
QVSymbol::~QVSymbol() = default;

void QVSymbol::Clear() { std::memset(&symbol_, 0, sizeof symbol_); }

size_t QVSymbol::TextLength() const {
  size_t n = 0;
  while (n < kUnits && symbol_.symbol[n] != 0) ++n;
  return n;
}

size_t QVSymbol::FirstUnderscore() const {
  const size_t n = TextLength();
  for (size_t i = 0; i < n; ++i) {
    if (symbol_.symbol[i] == '_') return i;
  }
  return kUnits;
}

bool QVSymbol::IsOption() const { return symbol_.symbolType == 'O' || symbol_.symbolType == 'P'; }

void QVSymbol::ParseText(const QVWSTRING& input) {
  Clear();
  if (input.empty()) return;
  QVWSTRING text = input;

  uint8_t type = 'S';
  size_t skip = 0;
  switch (text[0]) {
    case '#':
      type = 'C';
      skip = 1;
      break;
    case '$':
      type = 'I';
      skip = 1;
      break;
    case '&':
      type = 'D';
      skip = 1;
      break;
    case '/':
      type = 'F';
      skip = 1;
      break;
    case '.':
      if (text.size() == 1) return;
      if (text[1] == '/') {
        type = 'P';
        skip = 2;
      } else {
        type = 'O';
        skip = 1;
      }
      break;
    default:
      break;
  }

  if (type == 'O' || type == 'P') {
    // An option written with only YYMM gets the day 00 (the last day of the
    // month). A "W" there is the weekly form YYMM W n, which already names
    // its day: inserting "00" in front of it would turn the weekly call into
    // a different symbol that no longer reads as weekly or as a call.
    const size_t u = text.find('_');
    if (u != QVWSTRING::npos && u + 5 <= text.size()) {
      const QVWCHAR c = u + 5 < text.size() ? text[u + 5] : QVWCHAR(0);
      if (!IsDigit(c) && c != 'W') {
        const QVWCHAR zeros[] = {'0', '0'};
        text.insert(u + 5, zeros, 2);
      }
    }
  }

  if (type == 'C') {
    symbol_.exchange = 'F';
    symbol_.country = 'I';
  } else {
    symbol_.exchange = ' ';
    symbol_.country = 'U';
  }

  const size_t at = text.find('@');
  if (at != QVWSTRING::npos && at + 1 < text.size()) {
    if (text[at + 1] != '/') symbol_.exchange = Low8(text[at + 1]);
    const size_t slash = text.find('/', at);
    if (slash != QVWSTRING::npos && slash + 1 < text.size()) {
      symbol_.country = Low8(text[slash + 1]);
    }
  }

  const size_t end = at == QVWSTRING::npos ? text.size() : at;
  const size_t begin = skip < end ? skip : end;
  StoreText(symbol_, text.data() + begin, end - begin);
  symbol_.symbolType = type;
  NormalizeCase();
}

void QVSymbol::NormalizeCase() {
  const size_t n = TextLength();
  bool lower = false;
  bool other = false;
  for (size_t i = 0; i < n; ++i) {
    if (IsLower(symbol_.symbol[i])) {
      lower = true;
    } else {
      other = true;
    }
  }
  if (lower && other) return;
  for (size_t i = 0; i < n; ++i) {
    if (IsLower(symbol_.symbol[i]))
      symbol_.symbol[i] = static_cast<QVWCHAR>(symbol_.symbol[i] - 'a' + 'A');
  }
}

QVWSTRING QVSymbol::FormatText(bool prefix, bool exchange, bool country) const {
  QVWSTRING out;
  if (prefix) out = PrefixOf(symbol_.symbolType);
  const size_t n = TextLength();
  const bool dropDay = IsOption() && !HasExpirationDay();
  size_t lastUnderscore = kUnits;  // none met yet
  for (size_t i = 0; i < n; ++i) {
    const QVWCHAR c = symbol_.symbol[i];
    if (dropDay && lastUnderscore != kUnits &&
        (i == lastUnderscore + 5 || i == lastUnderscore + 6)) {
      continue;
    }
    if (c == '_') lastUnderscore = i;
    out.push_back(c);
  }
  // A zero exchange or country byte is written as the character U+0000: the
  // string carries its length, so what follows it is kept.
  if (exchange) {
    out.push_back('@');
    out.push_back(static_cast<QVWCHAR>(symbol_.exchange));
  }
  if (country) {
    if (!exchange) out.push_back('@');
    out.push_back('/');
    out.push_back(static_cast<QVWCHAR>(symbol_.country));
  }
  return out;
}

_QVSYMBOL* QVSymbol::CopyTo(_QVSYMBOL* out) const {
  if (out != nullptr) std::memcpy(out, &symbol_, sizeof symbol_);
  return out;
}

QVWSTRING QVSymbol::GetSymbolText() const { return QVWSTRING(symbol_.symbol, TextLength()); }

void QVSymbol::SetText(const QVWSTRING& text) { StoreText(symbol_, text.data(), text.size()); }

bool QVSymbol::HasExpirationDay() const {
  if (!IsOption()) return false;
  const size_t u = FirstUnderscore();
  if (u > kLastUsableUnderscore) return false;
  if (At(u + 5) == 'W') return true;
  const QVWCHAR day[2] = {At(u + 5), At(u + 6)};
  return ReadInt(day, 2) != 0;
}

bool QVSymbol::IsWeeklyOption() const {
  if (!IsOption()) return false;
  const size_t u = FirstUnderscore();
  if (u > kLastUsableUnderscore) return false;
  return At(u + 5) == 'W';
}

QVWCHAR QVSymbol::GetOptionType() const {
  if (!IsOption()) return 0;
  const size_t u = FirstUnderscore();
  if (u == kUnits) return 0;
  const QVWCHAR c = At(u + 7);
  return c == 'C' || c == 'P' ? c : QVWCHAR(0);
}

double QVSymbol::GetStrikePrice() const {
  if (!IsOption()) return 0.0;
  const size_t n = TextLength();
  size_t last = kUnits;
  for (size_t i = 0; i < n; ++i) {
    if (symbol_.symbol[i] == '_') last = i;
  }
  if (last == kUnits || last + 8 >= n) return 0.0;
  return ReadDouble(symbol_.symbol + last + 8, n - (last + 8));
}

std::time_t QVSymbol::GetExpirationDate() const {
  if (!IsOption()) return 0;
  const size_t u = FirstUnderscore();
  if (u > kLastUsableUnderscore) return 0;
  const QVWCHAR yearText[2] = {At(u + 1), At(u + 2)};
  const QVWCHAR monthText[2] = {At(u + 3), At(u + 4)};
  const int year = 2000 + ReadInt(yearText, 2);
  const int month = ReadInt(monthText, 2);
  if (month < 1 || month > 12) return 0;
  int day = 0;
  try {
    namespace g = boost::gregorian;
    if (At(u + 5) == 'W') {
      int n = IsDigit(At(u + 6)) ? At(u + 6) - '0' : 0;
      if (n < 1) n = 1;
      if (n > 5) n = 5;  // past the month's Saturdays: the last one
      const g::nth_kday_of_month rule(static_cast<g::nth_kday_of_month::week_num>(n),
                                      boost::date_time::Saturday,
                                      static_cast<unsigned short>(month));
      day = rule.get_date(static_cast<unsigned short>(year)).day();
    } else {
      const QVWCHAR dayText[2] = {At(u + 5), At(u + 6)};
      day = ReadInt(dayText, 2);
      const int last = g::gregorian_calendar::end_of_month_day(static_cast<unsigned short>(year),
                                                               static_cast<unsigned short>(month));
      if (day == 0) day = last;
      if (day < 1 || day > last) return 0;
    }
  } catch (const std::exception&) {
    return 0;
  }
  std::tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  return t == static_cast<std::time_t>(-1) ? 0 : t;
}

QVWSTRING QVSymbol::GetUnderlying() const {
  if (!IsOption()) return QVWSTRING();
  const size_t u = FirstUnderscore();
  if (u == kUnits) return QVWSTRING();
  // A symbol built by MakeOptionSymbol keeps its prefix in the text.
  size_t begin = 0;
  if (At(0) == '.') begin = At(1) == '/' ? 2 : 1;
  if (begin > u) begin = u;
  return QVWSTRING(symbol_.symbol + begin, u - begin);
}

void QVSymbol::MakeOptionSymbol(uint8_t symbolType, const QVWSTRING& underlying,
                                std::time_t expiration, QVWCHAR callOrPut, double strike) {
  std::memset(symbol_.symbol, 0, sizeof symbol_.symbol);
  symbol_.symbolType = symbolType;
  QVWSTRING text;
  text.push_back('.');
  if (symbolType == 'P') text.push_back('/');
  text += underlying;
  text.push_back('_');
  std::tm local = {};
  const std::time_t t = expiration;
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char date[40];
  std::snprintf(date, sizeof date, "%02u%02u%02u",
                static_cast<unsigned>(local.tm_year + 1900 - 2000),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  text += Widen(date);
  if (callOrPut == 'C' || callOrPut == 'P') text.push_back(callOrPut);
  std::ostringstream number;
  number.imbue(std::locale::classic());
  number << strike;  // the default float form is that of "%g"
  text += Widen(number.str());
  StoreText(symbol_, text.data(), text.size());
}

QVWSTRING QVSymbol::ToKeyText(const QVSymbol& symbol) { return ToKeyText(symbol.symbol_); }

QVWSTRING QVSymbol::ToKeyText(const _QVSYMBOL& symbol) {
  size_t n = 0;
  while (n < kUnits && symbol.symbol[n] != 0) ++n;
  QVWSTRING out(symbol.symbol, n);
  out.push_back('*');
  out.push_back(static_cast<QVWCHAR>(symbol.symbolType));
  out.push_back(static_cast<QVWCHAR>(symbol.exchange));
  out.push_back(static_cast<QVWCHAR>(symbol.country));
  return out;
}

QVSymbol QVSymbol::FromKeyText(const QVWSTRING& keyText) {
  QVSymbol result;
  const size_t star = keyText.find('*');
  if (star == QVWSTRING::npos) return result;
  StoreText(result.symbol_, keyText.data(), star);
  const auto byteAt = [&](size_t i) { return i < keyText.size() ? Low8(keyText[i]) : uint8_t(0); };
  result.symbol_.symbolType = byteAt(star + 1);
  result.symbol_.exchange = byteAt(star + 2);
  result.symbol_.country = byteAt(star + 3);
  return result;
}

QVWCHAR QVSymbol::TypeToPrefix(uint8_t symbolType) {
  switch (symbolType) {
    case 'C':
      return '#';
    case 'D':
      return '&';
    case 'F':
      return '/';
    case 'I':
      return '$';
    case 'M':
      return '^';
    case 'O':
      return '.';
    default:
      return 0;
  }
}

uint8_t QVSymbol::PrefixToType(QVWCHAR prefix) {
  switch (prefix) {
    case '#':
      return 'C';
    case '$':
      return 'I';
    case '&':
      return 'D';
    case '.':
      return 'O';
    case '/':
      return 'F';
    case '^':
      return 'M';
    default:
      return 'S';
  }
}

bool QVSymbol::operator<(const QVSymbol& other) const {
  return std::memcmp(&symbol_, &other.symbol_, sizeof symbol_) < 0;
}
bool QVSymbol::operator==(const QVSymbol& other) const {
  return std::memcmp(&symbol_, &other.symbol_, sizeof symbol_) == 0;
}
bool QVSymbol::operator!=(const QVSymbol& other) const { return !(*this == other); }
