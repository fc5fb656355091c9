// A simulated market-data server for tests, benchmarks and the example.
//
// It listens on loopback, speaks the service's framing (7-byte header, flag
// bit 0 = body enciphered with the connection's key, Blowfish-ECB over a
// length-prefixed payload) and lets the caller script each connection: send
// any frame, split frames at any byte, go silent, close, and refuse new
// connections for a while. Every frame it receives is recorded with the time
// it arrived. Its cipher code is its own (OpenSSL), independent of the client
// library's.
#ifndef QVSIM_SIM_SERVER_H
#define QVSIM_SIM_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvsim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One frame as the server received it.
struct ReceivedFrame {
  int connection = 0;           // id of the connection it came on (1, 2, ...)
  uint16_t type = 0;            // message type of the header
  uint8_t flags = 0;            // flags byte of the header
  uint32_t wireLength = 0;      // body length of the header (cipher length when enciphered)
  Bytes body;                   // the plain body (deciphered when flag bit 0 was set; empty
                                // when that failed)
  bool decipherFailed = false;  // flag bit 0 set but the payload was not valid
  Clock::time_point received;
  Bytes cipher;  // the body as it came when flag bit 0 was set (empty otherwise)
};

// What a request handler answers: frames to send back on the same connection.
struct Reply {
  uint16_t type = 0;
  Bytes body;
  bool encrypt = false;                // encipher with the connection's key
  std::chrono::milliseconds delay{0};  // wait this long before sending
  Bytes key;                           // when not empty: encipher with this key instead
};

class Server {
 public:
  // Binds 127.0.0.1 on the given port (0: chosen by the system) and starts
  // accepting on a thread of its own. Throws boost::system::system_error
  // when the port cannot be bound.
  explicit Server(uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;

  // Stops accepting, closes every connection and joins all threads; replies
  // still queued are dropped. Idempotent; not to be called from a handler.
  void Stop();

  // --- connections ---
  // Number of connections accepted so far (refused ones not counted).
  int ConnectionCount() const;
  // Id of the newest accepted connection, 0 when none.
  int LatestConnection() const;
  // Waits until at least n connections have been accepted.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  // True while the connection is open.
  bool IsOpen(int connection) const;
  // Waits until the client has closed the connection (or it was closed here).
  bool WaitForClose(int connection, std::chrono::milliseconds timeout) const;
  // Accept connections during the next period and close them at once,
  // without counting them.
  void RefuseConnectionsFor(std::chrono::milliseconds period);
  // Closes the connection from the server side. Queued replies not yet sent
  // are dropped; later sends on it fail.
  void Close(int connection);
  // Ids of the connections that are open now, ascending.
  std::vector<int> OpenConnections() const;
  // While paused the server reads nothing more from the connection (a peer
  // that is slow to read); frames already read are still recorded.
  void PauseReading(int connection, bool paused);

  // --- keys ---
  // The key that flagged frames of this connection are enciphered and
  // deciphered with, in both directions. Empty until set.
  void SetKey(int connection, const Bytes& key);
  // Key given to every new connection (default: empty).
  void SetDefaultKey(const Bytes& key);

  // --- sending ---
  // Sends one frame; enciphered with the connection's key when encrypt is set.
  bool SendFrame(int connection, uint16_t type, const Bytes& body, bool encrypt = false);
  // Sends raw bytes as they are (any framing, any content).
  bool SendRaw(int connection, const Bytes& bytes);
  // Sends raw bytes in pieces of the given sizes (the last piece takes the
  // rest), pausing between the pieces so they arrive as separate reads.
  bool SendRawSplit(int connection, const Bytes& bytes, const std::vector<size_t>& pieces,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(20));
  // Encodes a frame (header and body, enciphered when asked) without sending it.
  // Empty when encrypt is set and the connection has no usable key.
  Bytes EncodeFrame(int connection, uint16_t type, const Bytes& body, bool encrypt) const;
  // Hands one frame to the connection's sender thread, behind the replies
  // already queued there; never blocks on the socket. The frame is encoded
  // now (with the key of this moment) and sent reply.delay from now, but
  // never before a frame queued earlier. False when the connection is not
  // open or the frame cannot be enciphered.
  bool Queue(int connection, const Reply& reply);

  // --- received frames ---
  std::vector<ReceivedFrame> Frames(int connection) const;
  std::vector<ReceivedFrame> AllFrames() const;
  // Waits until the connection has delivered at least n frames.
  bool WaitForFrames(int connection, size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n frames of the type arrived (all connections).
  bool WaitForFramesOfType(uint16_t type, size_t n, std::chrono::milliseconds timeout) const;

  // --- scripted answers ---
  // Handler for a request type: called on the connection's thread with each
  // frame of that type; its replies are sent in order (after their delays).
  // The replies go through Queue: each is encoded when the handler returns
  // and sent its delay after that, never before the replies queued before
  // it. The handler runs before the frame is recorded and its replies are
  // queued after that, so a frame seen in Frames has had its handler run and
  // a reply the client sees answers a recorded frame. A handler that sends
  // frames itself (SendFrame) gives up the second promise for them. A
  // handler may call any member except Stop; an exception it throws is
  // dropped.
  using Handler = std::function<std::vector<Reply>(int connection, const ReceivedFrame& frame)>;
  void SetHandler(uint16_t type, Handler handler);
  // Removes the handler and, unless called from a handler, waits until no
  // call of it is in progress, so that what it refers to can be destroyed
  // next (a service's destructor calls this).
  void ClearHandler(uint16_t type);
  // Asked on the connection's thread before each frame's handler runs: when
  // it says no, the handler is not called and the frame, still recorded,
  // goes unanswered. Set it before the first connection; what it refers to
  // must live until Stop has returned. None (the default) lets every frame
  // through.
  using Gate = std::function<bool(int connection, const ReceivedFrame& frame)>;
  void SetGate(Gate gate);
  // Called on a new connection's thread before it reads anything; its
  // replies are queued like a handler's.
  using ConnectHandler = std::function<std::vector<Reply>(int connection)>;
  void SetConnectHandler(ConnectHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The service's framing and cipher, as the server side does it.
namespace wire {
constexpr size_t kHeaderSize = 7;
// The server closes a connection whose frame header announces a longer body.
constexpr uint32_t kMaxBody = 64u * 1024u * 1024u;

struct FrameHeader {
  uint16_t type = 0;
  uint32_t length = 0;
  uint8_t flags = 0;
};
// Reads a header from the first 7 bytes; false when fewer are given.
bool ReadHeader(const uint8_t* data, size_t size, FrameHeader& header);
// Blowfish takes keys of 4 to 56 bytes.
bool UsableKey(const Bytes& key);
// Blowfish-ECB encipherment of the length-prefixed payload; empty when the
// key is unusable.
Bytes EncryptPayload(const Bytes& key, const uint8_t* data, size_t length);
// Deciphers a payload; false when the key is unusable or the payload invalid.
// Valid means: whole blocks, at least one, and a length prefix N whose
// payload is exactly this long with zero padding. plain is left untouched
// on failure.
bool DecryptPayload(const Bytes& key, const uint8_t* data, size_t length, Bytes& plain);
// Raw Blowfish-ECB of whole 8-byte blocks (length must be a multiple of 8).
// Empty when the length is not a multiple of 8 or the key is unusable.
Bytes EncryptBlocks(const Bytes& key, const uint8_t* data, size_t length);
Bytes DecryptBlocks(const Bytes& key, const uint8_t* data, size_t length);
// Header and body of one frame.
Bytes Frame(uint16_t type, const Bytes& body, uint8_t flags);
void PutU16(Bytes& out, uint16_t v);
void PutU32(Bytes& out, uint32_t v);
void PutU64(Bytes& out, uint64_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

// Body of message 21: the server's time in microseconds since 1970-01-01.
Bytes ServerTimeBody(uint64_t epochMicros);
// Body of message 200 (4501 bytes): the wide text as UTF-16LE in 4000 bytes,
// the 8-bit text in 500 bytes, each zero-filled (and cut when longer), then
// the flag byte.
Bytes AdminMessageBody(const std::u16string& wide, const std::string& narrow, bool flag);
}  // namespace wire

// The build's initial session key and client identifier (16 bytes each).
Bytes InitialKey();
Bytes ClientId();

}  // namespace qvsim

#endif  // QVSIM_SIM_SERVER_H
