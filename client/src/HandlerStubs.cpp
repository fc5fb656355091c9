// Messages whose families the library does not decode yet: they are read,
// counted in the received bytes and dropped.
#include "ServerConnection.h"

#define QV_DROPPED_MESSAGE(name) \
  void ServerConnection::name(const uint8_t*, uint32_t) {}
