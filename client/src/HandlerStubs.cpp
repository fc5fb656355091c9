// Messages whose families the library does not decode yet: they are read,
// counted in the received bytes and dropped.
#include "ServerConnection.h"

#define QV_DROPPED_MESSAGE(name) \
  void ServerConnection::name(const uint8_t*, uint32_t) {}

QV_DROPPED_MESSAGE(HandleBookStreamResponse)
QV_DROPPED_MESSAGE(HandleBookSnapshotResponse)
QV_DROPPED_MESSAGE(HandleBookPriceStatisticsResponse)
QV_DROPPED_MESSAGE(HandleBookAddUpdate)
QV_DROPPED_MESSAGE(HandleBookChangeUpdate)
QV_DROPPED_MESSAGE(HandleBookDeleteUpdate)
QV_DROPPED_MESSAGE(HandleBookDeleteRangeUpdate)
QV_DROPPED_MESSAGE(HandleBookTradeUpdate)
