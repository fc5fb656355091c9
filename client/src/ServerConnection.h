// The session's TCP connection to the service: framing in both directions,
// enciphered bodies, a network thread that connects, reads and reconnects,
// and a watchdog that closes a silent connection.
#ifndef QV_SERVER_CONNECTION_H
#define QV_SERVER_CONNECTION_H

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "QuorvelServerAPI.h"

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

class QV_API ServerConnection {
 public:
  explicit ServerConnection(Session* session);
  virtual ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Writes one frame, whole, on the calling thread. False when not connected
  // or the write fails.
  virtual bool Send(uint16_t type, const uint8_t* data, uint32_t length, bool encrypt);

  bool Start(const std::string& host, uint32_t port);
  bool Stop();
  // Joins threads of an earlier start that were left to end by themselves
  // (a stop from inside the session). False when that cannot be done from
  // the calling thread.
  bool WaitUntilStopped();
  bool IsOwnThread() const;
  // True while the network thread waits for a connect to end (for tests and
  // diagnostics).
  bool IsConnecting() const { return connecting_.load(); }
  // True once the service's disconnect notice has ended the connection for
  // good: nothing it sends is handed on any more.
  bool IsEndedByServer() const { return !reconnect_.load(); }

  void OnConnected();
  void OnDisconnected();
  void OnMessage(uint16_t type, const uint8_t* body, uint32_t length);

  uint64_t GetReceivedMessageCount(uint32_t messageClass) const;
  uint64_t GetReceivedByteCount() const { return receivedBytes_.load(); }
  void CountReceivedMessage(uint32_t messageClass);

  // Takes bytes as read from the connection: keeps a partial frame for the
  // next call and hands on every whole frame, in order. False when the stream
  // is broken (a frame larger than the limit): the caller disconnects.
  bool ProcessReceived(const uint8_t* data, size_t size);
  // Drops a partial frame (on disconnection).
  void ResetReceiveBuffer() { buffer_.clear(); }
  // The receive buffer's room, for tests.
  size_t ReceiveBufferCapacity() const { return buffer_.capacity(); }

  // Shuts the socket down so the network thread's read fails; the network
  // thread then closes it. Safe from any thread.
  void ShutdownSocket();

  // Message handlers, one per message type the service sends.
  void HandleLoginResponse(const uint8_t* body, uint32_t length);
  void HandleBarHistoryResponse(const uint8_t* body, uint32_t length);
  void HandleTickHistoryResponse(const uint8_t* body, uint32_t length);
  void HandleMarketMoversDbResponse(const uint8_t* body, uint32_t length);
  void HandleMarketMoversStreamResponse(const uint8_t* body, uint32_t length);
  void HandleMarketMoversUpdate(const uint8_t* body, uint32_t length);
  void HandleSnapshotDbResponse(const uint8_t* body, uint32_t length);
  void HandleQuoteStreamResponse(const uint8_t* body, uint32_t length);
  void HandleQuoteUpdate(const uint8_t* body, uint32_t length);
  void HandleTradeUpdate(const uint8_t* body, uint32_t length);
  void HandleCountedMessage(const uint8_t* body, uint32_t length);
  void HandleServerTime(const uint8_t* body, uint32_t length);
  void HandleServerDisconnect(const uint8_t* body, uint32_t length);
  void HandleBookStreamResponse(const uint8_t* body, uint32_t length);
  void HandleBookSnapshotResponse(const uint8_t* body, uint32_t length);
  void HandleBookPriceStatisticsResponse(const uint8_t* body, uint32_t length);
  void HandleBookAddUpdate(const uint8_t* body, uint32_t length);
  void HandleBookChangeUpdate(const uint8_t* body, uint32_t length);
  void HandleBookDeleteUpdate(const uint8_t* body, uint32_t length);
  void HandleBookDeleteRangeUpdate(const uint8_t* body, uint32_t length);
  void HandleBookTradeUpdate(const uint8_t* body, uint32_t length);
  void HandleOptionCalcsUpdate(const uint8_t* body, uint32_t length);
  void HandleExchangeSessionsListResponse(const uint8_t* body, uint32_t length);
  void HandleExchangeSessionStateUpdate(const uint8_t* body, uint32_t length);
  void HandleExchangeSessionDataUpdate(const uint8_t* body, uint32_t length);
  void HandleSymbolListResponse(const uint8_t* body, uint32_t length);
  void HandleGenericListResponse(const uint8_t* body, uint32_t length);
  void HandleTimezoneChangeResponse(const uint8_t* body, uint32_t length);
  void HandleTradingAccountListResponse(const uint8_t* body, uint32_t length);
  void HandleTradingBalancesResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderListResponse(const uint8_t* body, uint32_t length);
  void HandleTradingPositionListResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderModifyResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderCancelResponse(const uint8_t* body, uint32_t length);
  void HandleTradeExecution(const uint8_t* body, uint32_t length);
  void HandleAdminMessage(const uint8_t* body, uint32_t length);
  void HandleAlertHistoryResponse(const uint8_t* body, uint32_t length);
  void HandleAlertSubscriptionResponse(const uint8_t* body, uint32_t length);
  void HandleAlertUpdate(const uint8_t* body, uint32_t length);

  Session* GetSession() const { return session_; }

 private:
  void ReceiveThread();
  void WatchdogThread();
  bool ConnectOnce(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
  bool Connect(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);
  // Resolves the host name; false when it failed or the connection stops.
  bool Resolve(std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
  void CloseSocketFromNetworkThread();
  void HandleFrame(uint16_t type, uint8_t flags, const uint8_t* body, uint32_t length);

  Session* session_;
  std::string host_;
  uint32_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> reconnect_{true};
  std::atomic<uint64_t> receivedBytes_{0};  // written by the network thread only
  std::atomic<uint64_t> receivedCounts_[3] = {{0}, {0}, {0}};
  std::atomic<int64_t> lastReceive_{0};  // seconds of the session clock; 0 = never
  std::atomic<bool> connecting_{false};

  bool JoinThreads();
  size_t ReadSome(uint8_t* block, size_t size, boost::system::error_code& ec);
  bool WriteAll(const uint8_t* data, size_t size);

  boost::mutex threadsMutex_;  // guards the two thread handles
  boost::thread networkThread_;
  boost::thread watchdogThread_;
  std::atomic<std::thread::id> networkThreadId_{};
  std::atomic<std::thread::id> watchdogThreadId_{};

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  // Guards the open state against a shutdown from another thread.
  boost::mutex stateMutex_;
  bool open_ = false;
  // Set by a shutdown from another thread; the polling read and write look
  // for it.
  std::atomic<bool> wakeRequested_{false};
  // Wakes the watchdog when the connection stops.
  boost::mutex wakeMutex_;
  boost::condition_variable wake_;
  // Keeps frames of concurrent senders whole.
  boost::mutex writeMutex_;

  std::vector<uint8_t> buffer_;  // accumulation buffer of the network thread
  std::vector<uint8_t> plain_;   // deciphered body of the frame in hand
  // Set when a message of the block in hand was handled: lastReceive_ is
  // stamped once the block is done, one clock reading per block.
  bool blockHadMessage_ = false;
};

#endif  // QV_SERVER_CONNECTION_H
