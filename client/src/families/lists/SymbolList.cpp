// Symbol lists: the four request builders (message 54) and the handler of
// the answer (message 55), a run of symbol texts.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/lists/ListDecode.h"
#include "families/lists/ListKey.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/SymbolConversion.h"
#include "wire/TimeConversion.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr size_t kRequestSize = 25 + kListKeyFieldSize;
static_assert(kRequestSize == 75, "message 54 is 75 bytes");
constexpr size_t kAnswerHeadSize = 12;
// The shortest text that reads as a symbol ("X_S" needs three characters)
// and its zero byte.
constexpr size_t kShortestText = 4;

const _QVTIME kNoTime = {};

uint64_t BuildTextKey(uint64_t sessionHandle, QVSymbolListType listType, const QVWCHAR* key,
                      const _QVTIME& begin, const _QVTIME& end,
                      QVSymbolListResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  uint8_t body[kRequestSize] = {};
  if (!NarrowListKey(key, body + 25)) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  const uint64_t id = session->NextRequestId();
  StoreU64(body, id);
  body[8] = static_cast<uint8_t>(listType);
  StoreU64(body + 9, TimeToEpochMicros(begin));
  StoreU64(body + 17, TimeToEpochMicros(end));
  session->GetRequests()->Add(id, Request(kSymbolListRequestMessage, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

// The key of the symbol overloads: the symbol's text up to its first zero
// unit (at most 30), an underscore, then its type, exchange and country
// bytes as one unit each. A zero byte among those ends the key there.
uint64_t BuildSymbolKey(uint64_t sessionHandle, QVSymbolListType listType, const _QVSYMBOL& symbol,
                        const _QVTIME& begin, const _QVTIME& end,
                        QVSymbolListResponseCallback callback) {
  QVWCHAR key[kListKeyFieldSize] = {};
  size_t n = 0;
  for (; n < 30; ++n) {
    QVWCHAR unit;
    std::memcpy(&unit, reinterpret_cast<const uint8_t*>(&symbol) + n * sizeof unit, sizeof unit);
    if (unit == 0) break;
    key[n] = unit;
  }
  key[n++] = u'_';
  key[n++] = static_cast<QVWCHAR>(symbol.symbolType);
  key[n++] = static_cast<QVWCHAR>(symbol.exchange);
  key[n++] = static_cast<QVWCHAR>(symbol.country);
  return BuildTextKey(sessionHandle, listType, key, begin, end, callback);
}

}  // namespace

void DecodeSymbolListTexts(const uint8_t* texts, size_t length, uint32_t announced,
                           std::vector<_QVSYMBOL>& out) {
  out.clear();
  // The symbols past the count would not be handed on, so none is decoded.
  out.reserve(std::min<size_t>(announced, length / kShortestText));
  const uint8_t* p = texts;
  const uint8_t* const end = texts + length;
  while (p < end && out.size() < announced) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (zero == nullptr) break;  // a text without its end is not decoded
    Sorvanta::LONG_SYMBOL wire;
    if (TextToLongSymbol(reinterpret_cast<const char*>(p), static_cast<uint32_t>(zero - p),
                         &wire)) {
      out.emplace_back();
      Helpers::ConvertSymbol(wire, out.back());
    }
    p = zero + 1;
  }
}

}  // namespace qvlib

uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType, const QVWCHAR* key,
                                   const _QVTIME& begin, const _QVTIME& end,
                                   QVSymbolListResponseCallback callback) {
  return BuildTextKey(session, listType, key, begin, end, callback);
}

uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType, const QVWCHAR* key,
                                   QVSymbolListResponseCallback callback) {
  return BuildTextKey(session, listType, key, kNoTime, kNoTime, callback);
}

uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType,
                                   const _QVSYMBOL& symbol, const _QVTIME& begin,
                                   const _QVTIME& end, QVSymbolListResponseCallback callback) {
  return BuildSymbolKey(session, listType, symbol, begin, end, callback);
}

uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType,
                                   const _QVSYMBOL& symbol, QVSymbolListResponseCallback callback) {
  return BuildSymbolKey(session, listType, symbol, kNoTime, kNoTime, callback);
}

void ServerConnection::HandleSymbolListResponse(const uint8_t* body, uint32_t length) {
  struct Family : AnswerFamily<QVSymbolListResponseCallback, std::vector<_QVSYMBOL>> {
    bool Decode(const uint8_t* body, uint32_t length, std::vector<_QVSYMBOL>& symbols) {
      if (length < kAnswerHeadSize) return false;
      DecodeSymbolListTexts(body + kAnswerHeadSize, length - kAnswerHeadSize, LoadU32(body + 8),
                            symbols);
      return true;
    }
    void CallBack(Callback callback, uint64_t id, std::vector<_QVSYMBOL>& symbols) {
      callback(id, symbols.empty() ? nullptr : symbols.data(),
               static_cast<uint32_t>(symbols.size()));
    }
  } family;
  HandleAnswer(session_->GetRequests(), kSymbolListRequestMessage + 1, body, length, family);
}
