#include "net/ServerConnection.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <cassert>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/AnnotatedMutex.h"
#include "base/QvInternal.h"
#include "base/ThreadJoin.h"
#include "core/Session.h"
#include "core/SessionKeys.h"
#include "core/SessionReaper.h"
#include "net/PumpEvent.h"
#include "qvplatform/Platform.h"
#include "streams/StreamQueue.h"
#include "wire/Encryption.h"
#include "wire/WireFormat.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

using namespace qvlib;

using boost::asio::ip::tcp;

namespace qvlib {

namespace {

void ShutdownNative(tcp::socket& socket) {
#ifdef _WIN32
  ::shutdown(socket.native_handle(), SD_BOTH);
#else
  ::shutdown(socket.native_handle(), SHUT_RDWR);
#endif
}

// Waits up to ms for the socket to become readable (or writable).
void WaitSocket(tcp::socket& socket, bool forWrite, uint32_t ms) {
#ifdef _WIN32
  WSAPOLLFD p = {};
  p.fd = socket.native_handle();
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  ::WSAPoll(&p, 1, static_cast<INT>(ms));
#else
  pollfd p = {};
  p.fd = socket.native_handle();
  p.events = forWrite ? POLLOUT : POLLIN;
  ::poll(&p, 1, static_cast<int>(ms));
#endif
}

// The accumulation buffer's room at the start of the network thread.
constexpr size_t kReceiveBufferReserve = 100000;

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Longest wait of a connect in progress before it looks whether the
// connection is being stopped.
constexpr uint32_t kConnectStepMs = 20;

// Starts a connect on a non-blocking socket. True when it completed or is
// under way; false with ec set when it failed at once.
bool StartConnect(tcp::socket& socket, const tcp::endpoint& endpoint,
                  boost::system::error_code& ec) {
#ifdef _WIN32
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<int>(endpoint.size())) == 0) {
    return true;
  }
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) return true;
#else
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) ==
      0) {
    return true;
  }
  const int error = errno;
  if (error == EINPROGRESS || error == EINTR) return true;
#endif
  ec = boost::system::error_code(error, boost::asio::error::get_system_category());
  return false;
}

// Waits up to ms for a connect under way to end. True when it ended, with
// ec its result.
bool ConnectEnded(tcp::socket& socket, uint32_t ms, boost::system::error_code& ec) {
#ifdef _WIN32
  // select, not WSAPoll: a failed connect shows in the except set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket.native_handle(), &writable);
  FD_SET(socket.native_handle(), &failed);
  timeval wait = {0, static_cast<long>(ms) * 1000};
  if (::select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
  int error = 0;
  int size = sizeof error;
  const bool read = ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR,
                                 reinterpret_cast<char*>(&error), &size) == 0;
  if (!read) error = ::WSAGetLastError();
#else
  pollfd p = {};
  p.fd = socket.native_handle();
  p.events = POLLOUT;
  if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
#endif
  if (error != 0) {
    ec = boost::system::error_code(error, boost::asio::error::get_system_category());
  } else {
    ec.clear();
  }
  return true;
}

}  // namespace

// The socket, the threads, the buffers and their locks: what the exported
// declaration of ServerConnection does not show.
class QV_INTERNAL ServerConnectionInternals {
 public:
  explicit ServerConnectionInternals(ServerConnection& owner)
      : owner_(owner), session_(owner.GetSession()), socket_(io_) {}

  void ReceiveThread();
  void WatchdogThread();
  bool ConnectOnce(const std::vector<tcp::endpoint>& endpoints);
  bool Connect(const tcp::endpoint& endpoint, boost::system::error_code& ec);
  // Resolves the host name; false when it failed or the connection stops.
  bool Resolve(std::vector<tcp::endpoint>& endpoints);
  void CloseSocketFromNetworkThread();
  bool JoinThreads();
  size_t ReadSome(uint8_t* block, size_t size, boost::system::error_code& ec);
  bool WriteAll(const uint8_t* data, size_t size) QV_REQUIRES(writeMutex_);
  void ShutdownSocket();
  // Hands one whole frame on, deciphered when its flags say so.
  void HandleFrame(uint16_t type, uint8_t flags, const uint8_t* body, uint32_t length);
  // Clears the running flag and wakes the watchdog.
  void StopRunning();
  // The receive state is the network thread's while it runs; while none
  // runs, the caller's (a test that hands bytes in itself).
  bool OnReceiveThread() const {
    const std::thread::id network = networkThreadId_.load();
    return network == std::thread::id() || network == std::this_thread::get_id();
  }
  static bool NetworkThreadRuns(const ServerConnection& connection) {
    return connection.internals_->networkThreadId_.load() != std::thread::id();
  }

  ServerConnection& owner_;
  Session* const session_;
  std::string host_;
  uint32_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> connecting_{false};

  AnnotatedMutex threadsMutex_;
  boost::thread networkThread_ QV_GUARDED_BY(threadsMutex_);
  boost::thread watchdogThread_ QV_GUARDED_BY(threadsMutex_);
  std::atomic<std::thread::id> networkThreadId_{};
  std::atomic<std::thread::id> watchdogThreadId_{};

  boost::asio::io_context io_;
  tcp::socket socket_;
  // Guards the open state against a shutdown from another thread.
  AnnotatedMutex stateMutex_;
  bool open_ QV_GUARDED_BY(stateMutex_) = false;
  // Set by a shutdown from another thread; the polling read and write look
  // for it.
  std::atomic<bool> wakeRequested_{false};
  // Wakes the watchdog when the connection stops.
  AnnotatedMutex wakeMutex_;
  boost::condition_variable wake_;
  // Keeps frames of concurrent senders whole.
  AnnotatedMutex writeMutex_;

  std::vector<uint8_t> buffer_;  // accumulation buffer of the network thread
  std::vector<uint8_t> plain_;   // deciphered body of the frame in hand
  // Set when a message of the block in hand was handled: the last-receive
  // time is stamped once the block is done, one clock reading per block.
  bool blockHadMessage_ = false;
};

}  // namespace qvlib

ServerConnection::ServerConnection(Session* session)
    : session_(session), internals_(new ServerConnectionInternals(*this)) {}

ServerConnection::~ServerConnection() {
  // Threads a stop from a callback left to end by themselves are joined
  // before what they use goes: the session is never destroyed on one of
  // them.
  try {
    internals_->StopRunning();
    internals_->ShutdownSocket();
    internals_->JoinThreads();
    boost::system::error_code ec;
    internals_->socket_.close(ec);
  } catch (...) {
  }
  delete internals_;
}

namespace qvlib {

void ServerConnectionInternals::StopRunning() {
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(wakeMutex_);
    running_.store(false);
  }
  wake_.notify_all();
}

}  // namespace qvlib

bool ServerConnection::Start(const std::string& host, uint32_t port) {
  ServerConnectionInternals& in = *internals_;
  in.host_ = host;
  in.port_ = port;
  in.running_.store(true);
  // The new threads may call back into the application, which may stop the
  // session, before the handles are stored: they are stored under the lock
  // that every join takes.
  AnnotatedLockGuard<AnnotatedMutex> lock(in.threadsMutex_);
  try {
    in.networkThread_ = boost::thread(&ServerConnectionInternals::ReceiveThread, &in);
  } catch (...) {
  }
  try {
    in.watchdogThread_ = boost::thread(&ServerConnectionInternals::WatchdogThread, &in);
  } catch (...) {
  }
  return true;
}

namespace qvlib {

bool ServerConnectionInternals::JoinThreads() {
  boost::thread network, watchdog;
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(threadsMutex_);
    network = std::move(networkThread_);
    watchdog = std::move(watchdogThread_);
  }
  const HWND window = session_->GetWindow();
  JoinSessionThread(watchdog, window);
  JoinSessionThread(network, window);
  return true;
}

}  // namespace qvlib

bool ServerConnection::Stop() {
  internals_->StopRunning();
  internals_->ShutdownSocket();
  // Called from a callback, the threads end by themselves once it returns;
  // they are joined by the next start or when the session is destroyed.
  if (SessionAccess::CallerIsInsideSession(*session_)) return true;
  return internals_->JoinThreads();
}

bool ServerConnectionAccess::WaitUntilStopped(ServerConnection& connection) {
  ServerConnectionInternals& in = *connection.internals_;
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(in.threadsMutex_);
    if (!in.networkThread_.joinable() && !in.watchdogThread_.joinable()) return true;
  }
  if (in.running_.load()) return false;  // still started: stop it first
  if (SessionAccess::CallerIsInsideSession(*connection.session_)) return false;
  return in.JoinThreads();
}

bool ServerConnectionAccess::IsOwnThread(const ServerConnection& connection) {
  const std::thread::id self = std::this_thread::get_id();
  return self == connection.internals_->networkThreadId_.load() ||
         self == connection.internals_->watchdogThreadId_.load();
}

bool ServerConnectionAccess::IsConnecting(const ServerConnection& connection) {
  return connection.internals_->connecting_.load();
}

void ServerConnectionAccess::ResetReceiveBuffer(ServerConnection& connection) {
  connection.internals_->buffer_.clear();
}

size_t ServerConnectionAccess::ReceiveBufferCapacity(const ServerConnection& connection) {
  return connection.internals_->buffer_.capacity();
}

void ServerConnectionAccess::ShutdownSocket(ServerConnection& connection) {
  connection.internals_->ShutdownSocket();
}

namespace qvlib {

void ServerConnectionInternals::ShutdownSocket() {
  AnnotatedLockGuard<AnnotatedMutex> lock(stateMutex_);
  if (!open_) return;
  wakeRequested_.store(true);
  ShutdownNative(socket_);
}

size_t ServerConnectionInternals::ReadSome(uint8_t* block, size_t size,
                                           boost::system::error_code& ec) {
  const uint32_t pollMs = SessionAccess::GetTiming(*session_).socketPollMs;
  if (pollMs == 0) return socket_.read_some(boost::asio::buffer(block, size), ec);
  // Where a shutdown from another thread does not wake a blocked read, the
  // read waits in short polls and looks for the request in between.
  for (;;) {
    if (wakeRequested_.load()) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    const size_t n = socket_.read_some(boost::asio::buffer(block, size), ec);
    if (!WouldBlock(ec)) return n;
    ec.clear();
    WaitSocket(socket_, false, pollMs);
  }
}

bool ServerConnectionInternals::WriteAll(const uint8_t* data, size_t size) {
  const uint32_t pollMs = SessionAccess::GetTiming(*session_).socketPollMs;
  boost::system::error_code ec;
  if (pollMs == 0) {
    const size_t written = boost::asio::write(socket_, boost::asio::buffer(data, size), ec);
    return !ec && written == size;
  }
  size_t done = 0;
  while (done < size) {
    if (wakeRequested_.load()) return false;
    const size_t n = socket_.write_some(boost::asio::buffer(data + done, size - done), ec);
    if (WouldBlock(ec)) {
      ec.clear();
      WaitSocket(socket_, true, pollMs);
      continue;
    }
    if (ec) return false;
    done += n;
  }
  return true;
}

void ServerConnectionInternals::CloseSocketFromNetworkThread() {
  // Wake any sender blocked in a write, then close once no write is under way.
  ShutdownSocket();
  AnnotatedLockGuard<AnnotatedMutex> writeLock(writeMutex_);
  AnnotatedLockGuard<AnnotatedMutex> lock(stateMutex_);
  open_ = false;
  boost::system::error_code ec;
  socket_.close(ec);
}

namespace {

// One resolution of the host name, shared by the network thread and the
// thread that runs it: the network thread may stop waiting and leave.
struct Resolution {
  std::string host;
  std::string service;
  std::function<void()> before;
  AnnotatedMutex mutex;
  boost::condition_variable ended;
  bool done QV_GUARDED_BY(mutex) = false;
  bool found QV_GUARDED_BY(mutex) = false;
  std::vector<tcp::endpoint> endpoints QV_GUARDED_BY(mutex);

  void Run() {
    bool ok = false;
    std::vector<tcp::endpoint> list;
    try {
      if (before) before();
      boost::asio::io_context io;
      tcp::resolver resolver(io);
      boost::system::error_code ec;
      const auto results = resolver.resolve(host, service, tcp::resolver::address_configured, ec);
      if (!ec) {
        for (const auto& entry : results) list.push_back(entry.endpoint());
        ok = true;
      }
    } catch (...) {
    }
    AnnotatedLockGuard<AnnotatedMutex> lock(mutex);
    endpoints.swap(list);
    found = ok;
    done = true;
    ended.notify_all();
  }
};

}  // namespace

bool ServerConnectionInternals::Resolve(std::vector<tcp::endpoint>& endpoints) {
  // On a thread of its own: the system's resolver cannot be abandoned, and
  // a name server that does not answer would hold a stop for its whole
  // time-out. A stop leaves that thread to the reaper, which joins it; it
  // uses nothing of the connection.
  auto resolution = std::make_shared<Resolution>();
  resolution->host = host_;
  resolution->service = std::to_string(port_);
  resolution->before = SessionAccess::GetTiming(*session_).beforeResolve;
  boost::thread helper;
  try {
    helper = boost::thread([resolution] { resolution->Run(); });
  } catch (...) {
    return false;
  }
  bool found = false;
  {
    AnnotatedUniqueLock<AnnotatedMutex> lock(resolution->mutex);
    while (!resolution->done && running_.load()) {
      resolution->ended.wait_for(lock.native(), boost::chrono::milliseconds(kConnectStepMs));
    }
    if (!resolution->done) {
      lock.unlock();
      JoinLater(std::move(helper));
      return false;
    }
    found = resolution->found;
    if (found) endpoints.swap(resolution->endpoints);
  }
  helper.join();
  return found;
}

bool ServerConnectionInternals::Connect(const tcp::endpoint& endpoint,
                                        boost::system::error_code& ec) {
  // Non-blocking, in short waits: an unanswered connect (a host that drops
  // the attempt) would otherwise hold a stop for the system's whole connect
  // time-out, and closing the socket under it is not safe.
  socket_.open(endpoint.protocol(), ec);
  if (ec) return false;
  socket_.non_blocking(true, ec);
  if (ec || !StartConnect(socket_, endpoint, ec)) return false;
  connecting_.store(true);
  bool ended = false;
  while (!ended && running_.load()) ended = ConnectEnded(socket_, kConnectStepMs, ec);
  connecting_.store(false);
  if (!ended) {
    ec = boost::asio::error::operation_aborted;
    return false;
  }
  if (ec) return false;
  if (SessionAccess::GetTiming(*session_).socketPollMs == 0) socket_.non_blocking(false, ec);
  return !ec;
}

bool ServerConnectionInternals::ConnectOnce(const std::vector<tcp::endpoint>& endpoints) {
  for (const tcp::endpoint& endpoint : endpoints) {
    if (!running_.load()) return false;
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    Connect(endpoint, ec);
    if (!ec) {
      AnnotatedLockGuard<AnnotatedMutex> lock(stateMutex_);
      if (!running_.load()) {
        // Stopped while connecting: a stop never finds this socket open.
        socket_.close(ec);
        return false;
      }
      // Before any sender can see the new connection open: the service
      // starts it from the initial key, so the key the previous one agreed
      // is not used until a login on this one succeeds.
      SessionAccess::Keys(*session_).NewConnection();
      open_ = true;
      wakeRequested_.store(false);
      return true;
    }
  }
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  return false;
}

void ServerConnectionInternals::ReceiveThread() {
  networkThreadId_.store(std::this_thread::get_id());
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  const SessionTiming& timing = SessionAccess::GetTiming(*session_);
  auto keepRunning = [this] { return running_.load(); };

  std::vector<tcp::endpoint> endpoints;
  while (running_.load() && !Resolve(endpoints)) {
    SleepWhile(timing.resolveRetryMs, keepRunning);
  }

  buffer_.clear();
  buffer_.reserve(kReceiveBufferReserve);
  std::vector<uint8_t> block(32000);

  while (running_.load() && owner_.reconnect_.load()) {
    bool isOpen;
    {
      AnnotatedLockGuard<AnnotatedMutex> lock(stateMutex_);
      isOpen = open_;
    }
    if (!isOpen) {
      if (ConnectOnce(endpoints)) {
        owner_.OnConnected();
      } else if (running_.load()) {
        SleepWhile(timing.connectRetryMs, keepRunning);
      }
      continue;
    }
    boost::system::error_code ec;
    const size_t n = ReadSome(block.data(), block.size(), ec);
    bool broken = ec || n == 0;
    if (!broken) broken = !ServerConnectionAccess::ProcessReceived(owner_, block.data(), n);
    if (broken) {
      buffer_.clear();
      CloseSocketFromNetworkThread();
      owner_.OnDisconnected();
    }
  }
  // Stopped while connected: the application always hears that the
  // connection is gone, also when the stop came between two reads.
  bool wasOpen;
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(stateMutex_);
    wasOpen = open_;
  }
  CloseSocketFromNetworkThread();
  if (wasOpen && owner_.reconnect_.load()) owner_.OnDisconnected();
  buffer_.clear();
  buffer_.shrink_to_fit();
  networkThreadId_.store(std::thread::id());
}

void ServerConnectionInternals::WatchdogThread() {
  watchdogThreadId_.store(std::this_thread::get_id());
  const SessionTiming& timing = SessionAccess::GetTiming(*session_);
  // The counter advances 1000 per step, whatever the step's real length, so
  // the check comes once per time-out period of steps.
  uint32_t counter = 0;
  while (running_.load()) {
    const uint32_t period = session_->GetTimeout();
    if (counter < period) {
      counter += 1000;
      AnnotatedUniqueLock<AnnotatedMutex> lock(wakeMutex_);
      wake_.wait_for(lock.native(), boost::chrono::milliseconds(timing.watchdogStepMs),
                     [this] { return !running_.load(); });
      continue;
    }
    counter = 0;
    try {
      const int64_t last = owner_.lastReceive_.load();
      if (last > 0) {
        const double silentMs = static_cast<double>(timing.nowSeconds() - last) * 1000.0;
        if (silentMs > static_cast<double>(period)) ShutdownSocket();
      }
    } catch (...) {
    }
  }
  watchdogThreadId_.store(std::thread::id());
}

}  // namespace qvlib

bool ServerConnection::Send(uint16_t type, const uint8_t* data, uint32_t length, bool encrypt) {
  return ServerConnectionAccess::Write(*this, type, data, length, encrypt) ==
         ServerConnectionAccess::WriteResult::Written;
}

ServerConnectionAccess::WriteResult ServerConnectionAccess::Write(ServerConnection& connection,
                                                                  uint16_t type,
                                                                  const uint8_t* data,
                                                                  uint32_t length, bool encrypt) {
  try {
    ServerConnectionInternals& in = *connection.internals_;
    // The key is chosen under the lock that keeps the frames of concurrent
    // senders whole: frames reach the stream in the order their keys were
    // chosen, so a request enciphered for one login never lands behind a
    // later login, nor on another connection than the one it was chosen for.
    AnnotatedLockGuard<AnnotatedMutex> writeLock(in.writeMutex_);
    {
      // The network thread closes the socket only while holding the write
      // lock, so it stays open, the same connection, for the whole write.
      AnnotatedLockGuard<AnnotatedMutex> lock(in.stateMutex_);
      if (!in.open_) return WriteResult::Failed;
    }
    std::vector<uint8_t> frame;
    if (encrypt) {
      SessionKeys& keys = SessionAccess::Keys(*connection.session_);
      SessionKey key;
      if (type == kLoginMessageType) {
        key = keys.ForLogin(data != nullptr && length >= 8 ? LoadU64(data) : 0);
      } else if (!keys.ForRequest(key)) {
        return WriteResult::Refused;
      }
      std::vector<uint8_t> cipher;
      if (!EncryptPayload(key.data(), key.size, data, length, cipher)) return WriteResult::Failed;
      frame.resize(kFrameHeaderSize + cipher.size());
      WriteFrameHeader(frame.data(), type, static_cast<uint32_t>(cipher.size()), kFrameEncrypted);
      std::memcpy(frame.data() + kFrameHeaderSize, cipher.data(), cipher.size());
    } else {
      frame.resize(kFrameHeaderSize + length);
      WriteFrameHeader(frame.data(), type, length, 0);
      if (length > 0) std::memcpy(frame.data() + kFrameHeaderSize, data, length);
    }
    return in.WriteAll(frame.data(), frame.size()) ? WriteResult::Written : WriteResult::Failed;
  } catch (...) {
    return WriteResult::Failed;
  }
}

namespace qvlib {

namespace {

// The stream updates of one block go to the session's queue in groups.
class QueueBatch {
 public:
  explicit QueueBatch(Session* session)
      : queue_(session->UsesStreamQueue() ? session->GetStreamQueue() : nullptr) {
    if (queue_ != nullptr) queue_->BeginBatch();
  }
  ~QueueBatch() {
    if (queue_ != nullptr) queue_->EndBatch();
  }
  QueueBatch(const QueueBatch&) = delete;
  QueueBatch& operator=(const QueueBatch&) = delete;

 private:
  StreamQueue* const queue_;
};

}  // namespace

bool ServerConnectionAccess::ProcessReceived(ServerConnection& connection, const uint8_t* data,
                                             size_t size) {
  ServerConnectionInternals& in = *connection.internals_;
  assert(in.OnReceiveThread());
  QueueBatch batch(connection.session_);
  // The block's receive time is taken once, by its first message handed on
  // (OnMessage); the next block takes its own.
  struct BlockStamp {
    ServerConnection& c;
    ~BlockStamp() { c.internals_->blockHadMessage_ = false; }
  } stamp{connection};
  std::vector<uint8_t>& buffer = in.buffer_;
  buffer.insert(buffer.end(), data, data + size);
  size_t pos = 0;
  bool ok = true;
  while (buffer.size() - pos >= kFrameHeaderSize) {
    const FrameHeader header = ReadFrameHeader(buffer.data() + pos);
    if (header.length > kMaxFrameBody) {
      ok = false;
      break;
    }
    const size_t available = buffer.size() - pos - kFrameHeaderSize;
    if (available < header.length) break;
    const uint8_t* body = header.length > 0 ? buffer.data() + pos + kFrameHeaderSize : nullptr;
    in.HandleFrame(header.type, header.flags, body, header.length);
    pos += kFrameHeaderSize + header.length;
  }
  if (!ok) {
    buffer.clear();
    return false;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  // A huge answer's room is not kept for the life of the connection.
  if (buffer.capacity() > kKeptReceiveBuffer && buffer.size() < kKeptReceiveBuffer / 4) {
    std::vector<uint8_t> smaller;
    smaller.reserve(std::max<size_t>(kReceiveBufferReserve, buffer.size()));
    smaller.assign(buffer.begin(), buffer.end());
    buffer.swap(smaller);
  }
  return true;
}

void ServerConnectionInternals::HandleFrame(uint16_t type, uint8_t flags, const uint8_t* body,
                                            uint32_t length) {
  // After the service's disconnect notice the connection is over: what it
  // sent behind the notice is not handed on.
  if (!owner_.reconnect_.load()) return;
  try {
    if ((flags & kFrameEncrypted) != 0) {
      std::vector<uint8_t>& plain = plain_;
      const SessionKey key = session_->GetKey();
      // Without a key, or with a payload that does not decipher to a valid
      // length, the frame cannot be read: it is dropped.
      if (key.empty() || !DecryptPayload(key.data(), key.size, body, length, plain)) return;
      owner_.OnMessage(type, plain.empty() ? nullptr : plain.data(),
                       static_cast<uint32_t>(plain.size()));
      if (plain.capacity() > kKeptReceiveBuffer) std::vector<uint8_t>().swap(plain);
    } else {
      owner_.OnMessage(type, body, length);
    }
  } catch (...) {
    // A failing handler or cipher drops its frame; the stream goes on.
  }
}

}  // namespace qvlib

void ServerConnection::OnConnected() {
  receivedBytes_.store(0);
  for (auto& c : receivedCounts_) c.store(0);
  uint32_t kind = PumpEventConnected;
  PumpEvent event;
  event.entries[0] = &kind;
  RaisePumpEvent(session_, event, true);
}

void ServerConnection::OnDisconnected() {
  if (session_->UsesStreamQueue()) session_->GetStreamQueue()->Clear();
  uint32_t kind = PumpEventDisconnected;
  uint32_t status =
      reconnect_.load() ? QVSessionStatusDisconnected : QVSessionStatusDisconnectedDuplicateLogin;
  PumpEvent event;
  event.entries[0] = &kind;
  event.entries[1] = &status;
  RaisePumpEvent(session_, event, true);
}

void ServerConnection::OnMessage(uint16_t type, const uint8_t* body, uint32_t length) {
  uint32_t kind = PumpEventServerMessage;
  uint16_t messageType = type;
  uint32_t bodyLength = length;
  PumpEvent event;
  event.entries[0] = &kind;
  event.entries[1] = &messageType;
  event.entries[2] = const_cast<uint8_t*>(body);
  event.entries[3] = &bodyLength;
  // The receive time is in place before the message is handled, so that
  // whoever sees what handling it did (a count, a callback) also finds the
  // connection's silence ended; one clock reading serves the whole block.
  if (!internals_->blockHadMessage_) {
    lastReceive_.store(SessionAccess::GetTiming(*session_).nowSeconds());
    internals_->blockHadMessage_ = true;
  }
  // Alert messages are always handled here, never through the window.
  const bool viaWindow = type != 301 && type != 303 && type != 304;
  RaisePumpEvent(session_, event, viaWindow);
  receivedBytes_.store(receivedBytes_.load(std::memory_order_relaxed) + length,
                       std::memory_order_relaxed);
}

namespace qvlib {

bool IsMessageThread(const ServerConnection* connection) {
  return SessionDeliveryScope::IsDelivering(connection->GetSession()) ||
         !ServerConnectionInternals::NetworkThreadRuns(*connection);
}

}  // namespace qvlib

uint64_t ServerConnection::GetReceivedMessageCount(uint32_t messageClass) const {
  return messageClass < 3 ? receivedCounts_[messageClass].load() : 0;
}

void ServerConnection::HandleServerDisconnect(const uint8_t*, uint32_t) {
  // Status 2 once: a second notice (HandleFrame drops what follows the
  // first, but the handler can be reached directly) changes nothing.
  if (!reconnect_.exchange(false)) return;
  internals_->ShutdownSocket();
  OnDisconnected();
}
