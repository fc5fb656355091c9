// The framing limits of the session's connection, and what the library
// reaches of it beyond the exported class.
#ifndef QV_SERVER_CONNECTION_H
#define QV_SERVER_CONNECTION_H

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"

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

// For debug assertions of the state that only the thread handling the
// connection's messages touches (kept update records, message counters):
// true on a thread delivering the session's events, and on any thread while
// no network thread runs (a test that hands messages in itself).
QV_INTERNAL bool IsMessageThread(const ServerConnection* connection);

// What the library reaches of a connection beyond the members its exported
// declaration shows; a friend of the class, so none of it is exported.
struct QV_INTERNAL ServerConnectionAccess {
  // Send, with a refusal for want of a key told apart from a failed write.
  enum class WriteResult { Written, Failed, Refused };
  static WriteResult Write(ServerConnection& connection, uint16_t type, const uint8_t* data,
                           uint32_t length, bool encrypt);
  // Joins threads of an earlier start that were left to end by themselves
  // (a stop from inside the session). False when that cannot be done from
  // the calling thread.
  static bool WaitUntilStopped(ServerConnection& connection);
  static bool IsOwnThread(const ServerConnection& connection);
  // True while the network thread waits for a connect to end.
  static bool IsConnecting(const ServerConnection& connection);
  // True once the service's disconnect notice has ended the connection for
  // good: nothing it sends is handed on any more.
  static bool IsEndedByServer(const ServerConnection& connection) {
    return !connection.reconnect_.load();
  }
  // Takes bytes as read from the connection: keeps a partial frame for the
  // next call and hands on every whole frame, in order. False when the stream
  // is broken (a frame larger than the limit): the caller disconnects.
  static bool ProcessReceived(ServerConnection& connection, const uint8_t* data, size_t size);
  // Drops a partial frame (on disconnection).
  static void ResetReceiveBuffer(ServerConnection& connection);
  // The receive buffer's room.
  static size_t ReceiveBufferCapacity(const ServerConnection& connection);
  // Shuts the socket down so the network thread's read fails; the network
  // thread then closes it. Safe from any thread.
  static void ShutdownSocket(ServerConnection& connection);
  // Counts one received message of a class (0 quote updates, 1 trade
  // updates, 2 messages of type 18). Only the thread that dispatches the
  // connection's messages counts them, one message at a time, so a plain
  // store after the load loses nothing; readers on other threads see each
  // count whole. The store releases: whoever reads the new count also sees
  // what handling the message did.
  static void CountReceivedMessage(ServerConnection& connection, uint32_t messageClass) {
    assert(IsMessageThread(&connection));
    if (messageClass >= 3) return;
    std::atomic<uint64_t>& count = connection.receivedCounts_[messageClass];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
};

}  // namespace qvlib

#endif  // QV_SERVER_CONNECTION_H
