// The market-movers key as the wire carries it: at most its first 20
// characters. The request, the session's subscription counts and the
// listeners' key sets all use this one cut, so that a subscription the
// service accepted under a longer key is still found by its updates.
#ifndef QV_MARKET_MOVERS_KEY_H
#define QV_MARKET_MOVERS_KEY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qvlib {

constexpr size_t kMarketMoversKeyLength = 20;

// Message types of the market-movers family.
constexpr uint32_t kMarketMoversDbRequestMessage = 7;
constexpr uint32_t kMarketMoversStreamRequestMessage = 9;
constexpr uint32_t kMarketMoversUpdateMessage = 11;

// The key an application gives (zero-terminated), cut to the wire's width.
inline std::string_view MarketMoversKey(const char* key) {
  if (key == nullptr) return std::string_view();
  // Byte by byte: the text may end (and its memory with it) before 20.
  size_t n = 0;
  while (n < kMarketMoversKeyLength && key[n] != '\0') ++n;
  return std::string_view(key, n);
}

// A key field of received or stored bytes: up to 20 bytes, ended by the
// first zero byte.
inline std::string_view MarketMoversKeyField(const uint8_t* field) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string_view(
      text, static_cast<size_t>(std::find(text, text + kMarketMoversKeyLength, '\0') - text));
}

}  // namespace qvlib

#endif  // QV_MARKET_MOVERS_KEY_H
