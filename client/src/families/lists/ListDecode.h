// The decoders of the two list answers, apart from their handlers so that
// they can be tested, fuzzed and measured without a socket.
#ifndef QV_LIST_DECODE_H
#define QV_LIST_DECODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

namespace qvlib {

// The symbol texts of a symbol-list answer (the bytes after its 12-byte
// head): each text up to its zero byte, those that parse converted and
// appended to out (cleared first), at most `announced` of them. A text
// without its zero byte before the end is not decoded. Reserves once, by
// the bytes present, never by the announced count alone.
QV_INTERNAL void DecodeSymbolListTexts(const uint8_t* texts, size_t length, uint32_t announced,
                                       std::vector<_QVSYMBOL>& out);

// The rows of a generic-list answer (the bytes after its 12-byte head) in
// their public form, into out (cleared first): at most `announced` rows,
// and only whole ones. Returns the number of rows written.
QV_INTERNAL uint32_t DecodeGenericListRows(const uint8_t* rows, size_t length, uint32_t announced,
                                           std::vector<uint8_t>& out);

}  // namespace qvlib

#endif  // QV_LIST_DECODE_H
