// The framing limits of the session's connection; the class itself is
// declared in the exported header.
#ifndef QV_SERVER_CONNECTION_H
#define QV_SERVER_CONNECTION_H

#include <cstddef>
#include <cstdint>

#include "QuorvelServerAPI.h"

namespace qvlib {

// Bytes of the frame header: type (16 bits), body length (32), flags (8).
constexpr uint32_t kFrameHeaderSize = 7;
// A frame announcing a larger body is a broken stream. History answers of
// millions of records are what the history families exist for: the record
// counts their heads carry (32 bits) allow more than any frame's 32-bit
// length can hold, so the cap is set where such answers still fit with
// room to spare (1 GiB: some 29 million bars). The receive buffer grows
// only with the bytes that arrive, never by what a header announces.
constexpr uint32_t kMaxFrameBody = 1024u * 1024u * 1024u;
// Room of the receive buffer that is kept once a large frame has been
// handled: up to this much stays for the next one (regrowing it costs each
// answer a tenth of its time); beyond it, the room of a huge answer is
// given back once the buffer holds less than a quarter of this.
constexpr size_t kKeptReceiveBuffer = 64u * 1024u * 1024u;
// Flags bit 0: the body is enciphered with the session key.
constexpr uint8_t kFrameEncrypted = 0x01;
// The one request enciphered under the built-in initial key.
constexpr uint16_t kLoginMessageType = 1;

}  // namespace qvlib

#endif  // QV_SERVER_CONNECTION_H
