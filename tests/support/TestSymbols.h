// The symbol records the tests, fuzz targets and benchmarks make from text.
// Header only and free of the test framework, so that the fuzz targets and
// the benchmarks can use it too.
#ifndef QV_TEST_SYMBOLS_H
#define QV_TEST_SYMBOLS_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "QuorvelServerAPI.h"

namespace qvtest {

namespace detail {
template <typename Char>
_QVSYMBOL MakeSym(std::basic_string_view<Char> text, uint8_t type, uint8_t exchange,
                  uint8_t country) {
  _QVSYMBOL s{};
  constexpr size_t kUnits = sizeof s.symbol / sizeof s.symbol[0];
  for (size_t i = 0; i < text.size() && i < kUnits; ++i) {
    s.symbol[i] = static_cast<QVWCHAR>(static_cast<std::make_unsigned_t<Char>>(text[i]));
  }
  s.symbolType = type;
  s.exchange = exchange;
  s.country = country;
  return s;
}
}  // namespace detail

// A symbol record with one unit per character of text, cut at the units the
// record holds (a longer text would otherwise run over the type, exchange
// and country that follow); the units after the text stay zero. Bytes are
// taken as Latin-1, so a text of 8-bit characters keeps its values.
inline _QVSYMBOL Sym(std::string_view text, uint8_t type = 'S', uint8_t exchange = 'Q',
                     uint8_t country = 'U') {
  return detail::MakeSym(text, type, exchange, country);
}
inline _QVSYMBOL Sym(std::u16string_view text, uint8_t type = 'S', uint8_t exchange = 'Q',
                     uint8_t country = 'U') {
  return detail::MakeSym(text, type, exchange, country);
}

}  // namespace qvtest

#endif  // QV_TEST_SYMBOLS_H
