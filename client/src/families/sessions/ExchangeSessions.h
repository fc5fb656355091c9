// Decoding of the exchange-session messages (the list answer 51 and the
// pushed updates 52 and 53), apart from the connection so that tests and
// fuzzers drive them on bare bytes.
//
// Wire form of one exchange session: begin and end time (uint64
// microseconds each), a period count byte, then that many 19-byte periods
// (code byte, begin and end time, two code bytes). Only whole sessions are
// decoded; a period past the eighth takes its bytes but no slot.
#ifndef QV_EXCHANGE_SESSIONS_H
#define QV_EXCHANGE_SESSIONS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

namespace qvlib {

constexpr uint32_t kExchangeSessionsRequestType = 50;
constexpr uint32_t kExchangeSessionsRequestSize = 64;

constexpr uint32_t kWireExchangeSessionHeadSize = 17;
constexpr uint32_t kWireExchangeSessionPeriodSize = 19;
constexpr uint32_t kExchangeSessionPeriodSlots = 8;

// The list answer: request id, symbol, session count, then the sessions.
constexpr uint32_t kExchangeSessionsAnswerHeadSize = 47;
// The state update: lead code, symbol, two codes.
constexpr uint32_t kExchangeSessionStateUpdateSize = 38;
// The data update: lead code and symbol, then one session.
constexpr uint32_t kExchangeSessionDataUpdateHeadSize = 36;

// Reads one session from the left bytes at p into out (cleared first).
// Returns the bytes it takes, or 0 when it does not lie whole within them
// (out is then cleared).
QV_INTERNAL size_t DecodeExchangeSession(const uint8_t* p, size_t left, _QVEXCHANGE_SESSION& out);

struct ExchangeSessionsAnswer {
  _QVEXCHANGE_SESSIONS_LIST_RESP head;
  // Sized by the sessions decoded; head.sessionCount is its size.
  std::vector<_QVEXCHANGE_SESSION> sessions;
};

// False when the body is shorter than the answer's head. Otherwise the
// sessions that lie whole in the body, no more than the count announces.
QV_INTERNAL bool DecodeExchangeSessionsAnswer(const uint8_t* body, uint32_t length,
                                              ExchangeSessionsAnswer& answer);

// Fill a whole stream-update record (cleared first) from an update body;
// false, with the record left cleared, when the body is short or its
// session does not lie whole within it.
QV_INTERNAL bool DecodeExchangeSessionStateUpdate(const uint8_t* body, uint32_t length,
                                                  _QVSTREAM_UPDATE& record);
QV_INTERNAL bool DecodeExchangeSessionDataUpdate(const uint8_t* body, uint32_t length,
                                                 _QVSTREAM_UPDATE& record);

}  // namespace qvlib

#endif  // QV_EXCHANGE_SESSIONS_H
