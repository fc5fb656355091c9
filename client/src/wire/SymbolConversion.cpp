// Conversions between the symbol forms: the application's _QVSYMBOL, the
// 35-byte wire form, its text form and the short form of alert messages.
//
// Wire layout of the packed fields (little-endian):
// - futures ("F"): bytes 30-31 are a 16-bit field: year within the century
//   in bits 0-5, month in bits 6-9, day of the month in bits 10-14;
// - options ("O", "P"): bytes 26-29 are a 32-bit field: strike mantissa in
//   bits 0-26, day (or week of a weekly expiry) in bits 27-31; byte 30 holds
//   the year in bits 0-5, the put bit (6) and the weekly bit (7); byte 31 the
//   month in bits 0-3 and the strike decimals code in bits 4-7 (8 and up:
//   negative strike with code - 8 decimals).
//
// Every routine works in fixed buffers on the stack, checks each write
// against the room left and never reads a text past its length; nothing here
// depends on the process locale.
#include "wire/SymbolConversion.h"

#include <cstring>

#include "wire/TextHelpers.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr uint32_t kTextSize = 32;     // text part of the wire form
constexpr uint32_t kSymbolUnits = 30;  // text units of _QVSYMBOL
constexpr uint32_t kFutureRootMax = 30;
constexpr uint32_t kOptionRootMax = 26;
constexpr uint32_t kShortTextSize = 11;
constexpr uint32_t kMaxStrikeMantissa = 0x7FFFFFF;  // 27 bits: 134,217,727
constexpr uint32_t kMaxStrikeChars = 19;            // strike text without its points
constexpr uint32_t kMaxPositiveDecimals = 7;

constexpr char kMonthLetters[] = "FGHJKMNQUVXZ";  // months 1 to 12

// Futures field.
constexpr uint16_t kFutureYearMask = 0x3F;
constexpr unsigned kFutureMonthShift = 6;
constexpr uint16_t kFutureMonthMask = 0x0F;
constexpr unsigned kFutureDayShift = 10;
constexpr uint16_t kFutureDayMask = 0x1F;

// Options fields.
constexpr unsigned kOptionDayShift = 27;
constexpr uint8_t kOptionYearMask = 0x3F;
constexpr uint8_t kOptionPutBit = 0x40;
constexpr uint8_t kOptionWeeklyBit = 0x80;
constexpr uint8_t kOptionMonthMask = 0x0F;
constexpr unsigned kOptionDecimalsShift = 4;

// One-digit future years stand for 2015 to 2024.
constexpr uint8_t kOneDigitYearFirst = 15;
constexpr uint8_t kOneDigitYearLast = 24;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint32_t CountDigits(uint64_t value) {
  uint32_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

size_t BoundedLength(const uint8_t* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

uint8_t MonthFromLetter(uint8_t letter) {
  for (uint8_t i = 0; i < 12; ++i) {
    if (static_cast<uint8_t>(kMonthLetters[i]) == letter) return static_cast<uint8_t>(i + 1);
  }
  return 0;
}

char LetterFromMonth(unsigned month) {
  return month >= 1 && month <= 12 ? kMonthLetters[month - 1] : '?';
}

// The runtime's atoi over at most `count` characters (a 0 ends the text
// earlier): leading blanks, an optional sign, then digits up to the first
// non-digit; no digit gives 0. A value beyond the range of int is held at
// its nearest end instead of being undefined.
int32_t BoundedAtoi(const uint8_t* text, size_t count) {
  size_t i = 0;
  while (i < count && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < count && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr int64_t kLimit = 2147483648LL;  // |INT32_MIN|
  int64_t magnitude = 0;
  for (; i < count && IsDigit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  return static_cast<int32_t>(magnitude >= kLimit ? kLimit - 1 : magnitude);
}

// A bounded appender over a caller's buffer; once a write does not fit,
// every later one fails too.
class TextWriter {
 public:
  TextWriter(char* buffer, uint32_t size) : buffer_(buffer), size_(size) {}

  bool ok() const { return ok_; }
  uint32_t length() const { return length_; }

  void Put(char c) {
    if (!ok_ || length_ >= size_) {
      ok_ = false;
      return;
    }
    buffer_[length_++] = c;
  }
  void PutBytes(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<char>(bytes[i]));
  }
  // Exactly `width` zero-padded digits.
  void PutPadded(uint64_t value, uint32_t width) {
    // The two-digit date fields, the most frequent case, without a call out
    // of the library's exported routine.
    if (width == 2 && value < 100 && ok_ && size_ - length_ >= 3) {
      buffer_[length_++] = static_cast<char>('0' + value / 10);
      buffer_[length_++] = static_cast<char>('0' + value % 10);
      return;
    }
    if (!ok_ || !FormatUnsignedPadded(value, width, buffer_ + length_, size_ - length_)) {
      ok_ = false;
      return;
    }
    length_ += width;
  }
  void PutUnsigned(uint64_t value) {
    if (!ok_) return;
    const uint64_t digits = FormatUnsigned(value, buffer_ + length_, size_ - length_);
    if (digits == 0) {
      ok_ = false;
      return;
    }
    length_ += static_cast<uint32_t>(digits);
  }
  // The value mantissa / 10^decimals with exactly `decimals` places, as
  // "%0.*f" would print it, but built from the integer so that neither
  // floating point nor the locale's decimal point enters. A zero strike is
  // written without a sign.
  void PutDecimal(uint32_t mantissa, uint32_t decimals, bool negative) {
    char digits[24];
    const uint64_t n = FormatUnsigned(mantissa, digits, sizeof digits);
    if (negative && mantissa != 0) Put('-');
    if (n <= decimals) {
      Put('0');
      Put('.');
      for (uint64_t i = n; i < decimals; ++i) Put('0');
      for (uint64_t i = 0; i < n; ++i) Put(digits[i]);
      return;
    }
    const uint64_t whole = n - decimals;
    for (uint64_t i = 0; i < whole; ++i) Put(digits[i]);
    if (decimals != 0) Put('.');
    for (uint64_t i = whole; i < n; ++i) Put(digits[i]);
  }
  // Writes the terminating 0 (not counted in length()).
  bool Finish() {
    Put('\0');
    if (ok_) --length_;
    return ok_;
  }

 private:
  char* buffer_;
  uint32_t size_;
  uint32_t length_ = 0;
  bool ok_ = true;
};

// _QVSYMBOL text to a future's wire fields.
bool FutureToWire(const QVWCHAR* units, Sorvanta::LONG_SYMBOL& wire) {
  uint8_t work[kTextSize] = {};
  CopyUint16ToChars(work, units, kSymbolUnits);
  const size_t n = BoundedLength(work, kSymbolUnits);
  if (n < 2) return false;
  uint8_t year = 0;
  size_t monthPos = 0;
  if (n >= 3 && IsDigit(work[n - 1]) && IsDigit(work[n - 2])) {
    ParseUInt8(reinterpret_cast<const char*>(work + n - 2), 2, year);
    monthPos = n - 3;
  } else if (IsDigit(work[n - 1]) && !IsDigit(work[n - 2])) {
    const uint8_t d = static_cast<uint8_t>(work[n - 1] - '0');
    year = static_cast<uint8_t>(d < 5 ? 20 + d : 10 + d);
    monthPos = n - 2;
  } else {
    // No trailing digit, or two digits with nothing before them: either way
    // there is no room for a month letter after a root.
    return false;
  }
  if (monthPos == 0) return false;
  const uint8_t month = MonthFromLetter(work[monthPos]);
  const uint16_t field = static_cast<uint16_t>((year & kFutureYearMask) |
                                               ((month & kFutureMonthMask) << kFutureMonthShift));
  StoreU16(wire.text + kFutureRootMax, field);
  std::memcpy(wire.text, work, monthPos);
  return true;
}

// _QVSYMBOL text to an option's wire fields. Characters past the text's end
// (its first 0 unit, or the 30 units of the field) read as 0.
bool OptionToWire(const QVWCHAR* units, Sorvanta::LONG_SYMBOL& wire) {
  uint8_t work[kSymbolUnits + 1] = {};
  CopyUint16ToChars(work, units, kSymbolUnits);
  const size_t n = BoundedLength(work, kSymbolUnits);
  auto at = [&](size_t i) -> uint8_t { return i < n ? work[i] : 0; };

  size_t u = 0;
  while (u < n && work[u] != '_') ++u;
  if (u >= n) return false;
  // Bytes 26 onwards hold the packed fields: a longer root has no wire form.
  if (u > kOptionRootMax) return false;
  std::memcpy(wire.text, work, u);

  uint8_t pair[2] = {at(u + 1), at(u + 2)};
  const int32_t year = BoundedAtoi(pair, 2);
  pair[0] = at(u + 3);
  pair[1] = at(u + 4);
  const int32_t month = BoundedAtoi(pair, 2);
  uint8_t byte30 = static_cast<uint8_t>(static_cast<uint32_t>(year) & kOptionYearMask);
  uint8_t byte31 = static_cast<uint8_t>(static_cast<uint32_t>(month) & kOptionMonthMask);

  uint32_t day = 0;
  if (at(u + 5) == 'W') {
    byte30 |= kOptionWeeklyBit;
    day = static_cast<uint32_t>(at(u + 6) - '0') & 0x1F;
  } else {
    pair[0] = at(u + 5);
    pair[1] = at(u + 6);
    day = static_cast<uint32_t>(BoundedAtoi(pair, 2)) & 0x1F;
  }
  if (at(u + 7) != 'C') byte30 |= kOptionPutBit;

  uint8_t strike[kSymbolUnits] = {};
  size_t strikeLength = 0;
  size_t lastPoint = 0;
  bool hasPoint = false;
  bool tooLong = false;
  for (size_t i = u + 8; i < n; ++i) {
    if (work[i] == '.') {
      lastPoint = i;
      hasPoint = true;
    } else if (strikeLength < kMaxStrikeChars) {
      strike[strikeLength++] = work[i];
    } else {
      tooLong = true;
    }
  }
  const int32_t value = BoundedAtoi(strike, strikeLength);
  const int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  const uint32_t mantissa = static_cast<uint32_t>(magnitude) & kMaxStrikeMantissa;
  const size_t decimals = hasPoint ? n - lastPoint - 1 : 0;
  const uint32_t code = static_cast<uint32_t>(decimals) + (value < 0 ? 8u : 0u);
  byte31 |= static_cast<uint8_t>((code & 0x0F) << kOptionDecimalsShift);

  StoreU32(wire.text + kOptionRootMax, mantissa | (day << kOptionDayShift));
  wire.text[30] = byte30;
  wire.text[31] = byte31;
  // A strike of more than 19 characters, or with more decimals than the
  // wire form holds, does not read as its type.
  return !tooLong && decimals <= kMaxPositiveDecimals;
}

// A future's wire fields as _QVSYMBOL text: root, month letter, year. The
// year is written as one digit when that digit reads back as the same year
// (2015 to 2024), else as two.
void FutureToText(const Sorvanta::LONG_SYMBOL& wire, TextWriter& out) {
  out.PutBytes(wire.text, BoundedLength(wire.text, kFutureRootMax));
  const uint16_t field = LoadU16(wire.text + kFutureRootMax);
  const uint8_t year = static_cast<uint8_t>(field & kFutureYearMask);
  out.Put(LetterFromMonth((field >> kFutureMonthShift) & kFutureMonthMask));
  if (year >= kOneDigitYearFirst && year <= kOneDigitYearLast) {
    out.Put(static_cast<char>('0' + year % 10));
  } else {
    out.PutPadded(year, 2);
  }
}

// An option's wire fields as _QVSYMBOL text.
void OptionToText(const Sorvanta::LONG_SYMBOL& wire, TextWriter& out) {
  out.PutBytes(wire.text, BoundedLength(wire.text, kOptionRootMax));
  const uint32_t packed = LoadU32(wire.text + kOptionRootMax);
  const uint8_t byte30 = wire.text[30];
  const uint8_t byte31 = wire.text[31];
  out.Put('_');
  out.PutPadded(byte30 & kOptionYearMask, 2);
  out.PutPadded(byte31 & kOptionMonthMask, 2);
  const uint32_t day = packed >> kOptionDayShift;
  if (byte30 & kOptionWeeklyBit) {
    out.Put('W');
    out.Put(static_cast<char>('0' + day));
  } else {
    out.PutPadded(day, 2);
  }
  out.Put((byte30 & kOptionPutBit) ? 'P' : 'C');
  const uint32_t code = byte31 >> kOptionDecimalsShift;
  const bool negative = code >= 8;
  out.PutDecimal(packed & kMaxStrikeMantissa, negative ? code - 8 : code, negative);
}

}  // namespace

// --- decimal routines ---

uint64_t FormatUnsigned(uint64_t value, char* buffer, uint32_t size) {
  const uint32_t digits = CountDigits(value);
  if (buffer == nullptr || static_cast<uint64_t>(digits) + 1 > size) return 0;
  uint32_t pos = digits;
  buffer[pos] = '\0';
  while (value >= 100) {
    const unsigned pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    buffer[--pos] = kDigitPairs[pair + 1];
    buffer[--pos] = kDigitPairs[pair];
  }
  if (value >= 10) {
    const unsigned pair = static_cast<unsigned>(value) * 2;
    buffer[--pos] = kDigitPairs[pair + 1];
    buffer[--pos] = kDigitPairs[pair];
  } else {
    buffer[--pos] = static_cast<char>('0' + value);
  }
  return digits;
}

bool FormatUnsignedPadded(uint64_t value, uint32_t width, char* buffer, uint32_t size) {
  if (buffer == nullptr || static_cast<uint64_t>(size) < static_cast<uint64_t>(width) + 1) {
    return false;
  }
  if (CountDigits(value) > width) return false;
  for (uint32_t i = width; i > 0; --i) {
    buffer[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return true;
}

bool ParseUInt8(const char* text, uint32_t count, uint8_t& value) {
  uint8_t result = 0;
  for (uint32_t i = 0; text != nullptr && i < count && text[i] != '\0'; ++i) {
    result = static_cast<uint8_t>(result * 10 + static_cast<uint8_t>(text[i] - '0'));
  }
  value = result;
  return true;
}

bool ParseUInt32(const char* text, uint32_t count, uint32_t& value) {
  uint32_t result = 0;
  for (uint32_t i = 0; text != nullptr && i < count && text[i] != '\0'; ++i) {
    result = result * 10u + static_cast<uint32_t>(static_cast<uint8_t>(text[i] - '0'));
  }
  value = result;
  return true;
}

}  // namespace qvlib

// --- _QVSYMBOL and the wire form ---

bool Helpers::ConvertSymbol(const _QVSYMBOL& symbol, Sorvanta::LONG_SYMBOL& wire) {
  wire.symbolType = symbol.symbolType;
  wire.exchange = symbol.exchange;
  wire.country = symbol.country;
  std::memset(wire.text, 0, sizeof wire.text);
  // The record is packed and may stand at any address inside another: its
  // units are copied out before they are read as QVWCHAR.
  QVWCHAR units[kSymbolUnits];
  std::memcpy(units, symbol.symbol, sizeof units);
  switch (symbol.symbolType) {
    case 'F':
      return FutureToWire(units, wire);
    case 'O':
    case 'P':
      return OptionToWire(units, wire);
    default:
      CopyUint16ToChars(wire.text, units, kSymbolUnits);
      return true;
  }
}

bool Helpers::ConvertSymbol(const Sorvanta::LONG_SYMBOL& wire, _QVSYMBOL& symbol) {
  symbol.symbolType = wire.symbolType;
  symbol.exchange = wire.exchange;
  symbol.country = wire.country;
  // The longest text (an option with a 26-character root) has 48 characters.
  char text[64] = {};
  TextWriter out(text, sizeof text - 1);
  switch (wire.symbolType) {
    case 'F':
      FutureToText(wire, out);
      break;
    case 'O':
    case 'P':
      OptionToText(wire, out);
      break;
    default:
      out.PutBytes(wire.text, BoundedLength(wire.text, kTextSize));
      break;
  }
  // The buffer is sized for the longest text, so out never fails; text is
  // terminated either way by the byte kept back from the writer.
  QVWCHAR units[kSymbolUnits] = {};
  CopyCharsToUint16(units, text, kSymbolUnits);
  std::memcpy(symbol.symbol, units, sizeof units);  // the record may be unaligned
  return true;
}

// --- the text form ---

namespace qvlib {

uint32_t LongSymbolToTextLength(const Sorvanta::LONG_SYMBOL* symbol, char* buffer, uint32_t size) {
  if (symbol == nullptr || buffer == nullptr) return 0;
  TextWriter out(buffer, size);
  const uint8_t* text = symbol->text;
  switch (symbol->symbolType) {
    case 'C':
    case 'D':
    case 'G':
    case 'I':
    case 'S': {
      const size_t n = BoundedLength(text, kTextSize);
      if (n == 0) return 0;
      out.PutBytes(text, n);
      break;
    }
    case 'F': {
      const size_t n = BoundedLength(text, kFutureRootMax);
      if (n == 0) return 0;
      out.PutBytes(text, n);
      const uint16_t field = LoadU16(text + kFutureRootMax);
      out.Put('_');
      out.PutPadded(field & kFutureYearMask, 2);
      out.PutPadded((field >> kFutureMonthShift) & kFutureMonthMask, 2);
      out.PutPadded((field >> kFutureDayShift) & kFutureDayMask, 2);
      break;
    }
    case 'O':
    case 'P': {
      const size_t n = BoundedLength(text, kOptionRootMax);
      if (n == 0) return 0;
      out.PutBytes(text, n);
      const uint32_t packed = LoadU32(text + kOptionRootMax);
      const uint32_t day = packed >> kOptionDayShift;
      out.Put('_');
      out.PutPadded(text[30] & kOptionYearMask, 2);
      out.PutPadded(text[31] & kOptionMonthMask, 2);
      if (text[30] & kOptionWeeklyBit) {
        out.Put('W');
        out.Put(static_cast<char>('0' + day));
      } else {
        out.PutPadded(day, 2);
      }
      out.Put((text[30] & kOptionPutBit) ? 'P' : 'C');
      out.PutUnsigned(packed & kMaxStrikeMantissa);
      out.Put(static_cast<char>('A' + (text[31] >> kOptionDecimalsShift)));
      break;
    }
    default:
      return 0;
  }
  out.Put('_');
  out.Put(static_cast<char>(symbol->symbolType));
  out.Put(static_cast<char>(symbol->exchange));
  out.Put(static_cast<char>(symbol->country));
  if (!out.Finish()) return 0;
  return out.length();
}

bool LongSymbolToText(const Sorvanta::LONG_SYMBOL* symbol, char* buffer, uint32_t size) {
  return LongSymbolToTextLength(symbol, buffer, size) != 0;
}

bool LongSymbolToString(const Sorvanta::LONG_SYMBOL* symbol, std::string& key) {
  char buffer[100];
  // By its length: a zero exchange or country byte belongs to the key.
  const uint32_t n = LongSymbolToTextLength(symbol, buffer, sizeof buffer);
  if (n == 0) return false;
  key.assign(buffer, n);
  return true;
}

namespace {

// ParseUInt32 of two characters, inlined for the date fields of the text
// form: the same result, ending at a zero byte as it does.
inline void ParseTwoDigits(const char* text, uint32_t& value) {
  uint32_t result = 0;
  for (uint32_t i = 0; i < 2 && text[i] != '\0'; ++i) {
    result = result * 10u + static_cast<uint32_t>(static_cast<uint8_t>(text[i] - '0'));
  }
  value = result;
}

}  // namespace

bool TextToLongSymbol(const char* text, uint32_t length, Sorvanta::LONG_SYMBOL* symbol) {
  if (text == nullptr || symbol == nullptr || length < 3) return false;
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  const size_t len = length;
  size_t u = 0;
  while (u < len && t[u] != '_') ++u;
  if (u >= len) return false;
  symbol->symbolType = t[len - 3];
  symbol->exchange = t[len - 2];
  symbol->country = t[len - 1];
  uint8_t* out = symbol->text;
  std::memset(out, 0, kTextSize);

  switch (symbol->symbolType) {
    case 'C':
    case 'D':
    case 'G':
    case 'I':
    case 'S':
      if (u > kTextSize) return false;
      std::memcpy(out, t, u);
      return true;
    case 'F': {
      if (u + 7 >= len || t[u + 7] != '_' || u > kFutureRootMax) return false;
      std::memcpy(out, t, u);
      uint32_t year = 0;
      uint32_t month = 0;
      uint32_t day = 0;
      ParseTwoDigits(text + u + 1, year);
      ParseTwoDigits(text + u + 3, month);
      ParseTwoDigits(text + u + 5, day);
      StoreU16(out + kFutureRootMax,
               static_cast<uint16_t>((year & kFutureYearMask) |
                                     ((month & kFutureMonthMask) << kFutureMonthShift) |
                                     ((day & kFutureDayMask) << kFutureDayShift)));
      return true;
    }
    case 'O':
    case 'P': {
      if (u + 7 >= len || u > kOptionRootMax) return false;
      std::memcpy(out, t, u);
      uint32_t year = 0;
      uint32_t month = 0;
      uint32_t day = 0;
      ParseTwoDigits(text + u + 1, year);
      ParseTwoDigits(text + u + 3, month);
      uint8_t byte30 = static_cast<uint8_t>(year & kOptionYearMask);
      uint8_t byte31 = static_cast<uint8_t>(month & kOptionMonthMask);
      if (t[u + 5] == 'W') {
        byte30 |= kOptionWeeklyBit;
        day = static_cast<uint32_t>(t[u + 6] - '0');
      } else {
        ParseTwoDigits(text + u + 5, day);
      }
      if (t[u + 7] != 'C') byte30 |= kOptionPutBit;
      size_t v = u + 8;
      while (v < len && t[v] != '_') ++v;
      // The strike needs at least its decimals letter before the second
      // underscore.
      if (v >= len || v < u + 9) return false;
      uint32_t mantissa = 0;
      ParseUInt32(text + u + 8, static_cast<uint32_t>(v - u - 9), mantissa);
      if (mantissa > kMaxStrikeMantissa) return false;
      byte31 |= static_cast<uint8_t>(((static_cast<unsigned>(t[v - 1]) - 'A') & 0x0F)
                                     << kOptionDecimalsShift);
      StoreU32(out + kOptionRootMax, mantissa | ((day & 0x1F) << kOptionDayShift));
      out[30] = byte30;
      out[31] = byte31;
      return true;
    }
    default:
      return true;
  }
}

bool StringToLongSymbol(const std::string& text, Sorvanta::LONG_SYMBOL* symbol) {
  if (text.size() > UINT32_MAX) return false;
  return TextToLongSymbol(text.data(), static_cast<uint32_t>(text.size()), symbol);
}

// --- the short form ---

bool ShortToLongSymbol(const uint8_t* shortSymbol, Sorvanta::LONG_SYMBOL* symbol) {
  symbol->symbolType = shortSymbol[kShortTextSize];
  symbol->exchange = shortSymbol[kShortTextSize + 1];
  symbol->country = shortSymbol[kShortTextSize + 2];
  std::memset(symbol->text, 0, kTextSize);
  std::memcpy(symbol->text, shortSymbol, kShortTextSize);
  return true;
}

bool LongToShortSymbol(const Sorvanta::LONG_SYMBOL* symbol, uint8_t* shortSymbol) {
  std::memcpy(shortSymbol, symbol->text, kShortTextSize);
  shortSymbol[kShortTextSize] = symbol->symbolType;
  shortSymbol[kShortTextSize + 1] = symbol->exchange;
  shortSymbol[kShortTextSize + 2] = symbol->country;
  return true;
}

// The conversion works on QVWCHAR units, so it is given records at an
// aligned place: public records are packed and may stand at any address.
void ReadWireSymbol(const uint8_t* wire, _QVSYMBOL& symbol) {
  Sorvanta::LONG_SYMBOL longSymbol;
  std::memcpy(&longSymbol, wire, sizeof longSymbol);
  alignas(8) _QVSYMBOL converted;
  std::memset(&converted, 0, sizeof converted);
  Helpers::ConvertSymbol(longSymbol, converted);
  std::memcpy(&symbol, &converted, sizeof converted);
}

void WriteWireSymbol(const _QVSYMBOL& symbol, uint8_t* wire) {
  alignas(8) _QVSYMBOL source;
  std::memcpy(&source, &symbol, sizeof source);
  Sorvanta::LONG_SYMBOL longSymbol;
  std::memset(&longSymbol, 0, sizeof longSymbol);
  // A symbol that does not convert goes out as far as the conversion wrote it.
  Helpers::ConvertSymbol(source, longSymbol);
  std::memcpy(wire, &longSymbol, sizeof longSymbol);
}

}  // namespace qvlib
