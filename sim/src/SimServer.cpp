// The simulated server: an accept thread running the acceptor's io_context,
// and per connection a reader thread (blocking reads, framing, handlers) and
// a sender thread (queued replies in order, after their delays).
//
// Socket ownership: only the reader thread closes its socket, and only while
// holding the connection's write mutex, so no write and no read is in
// progress at that moment. Other threads end a connection by marking it
// closing and calling shutdown(), which does not change the socket object.
// The sockets are non-blocking underneath: reads and writes wait for
// readiness in short polls and look at the closing mark between them, since
// a shutdown does not wake a blocked call on every system.
#include "qvsim/SimServer.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Cipher.h"

namespace qvsim {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr int kPollMs = 50;

// Waits up to kPollMs for the socket to become readable (or writable);
// false on a failure other than an interruption.
bool Poll(tcp::socket::native_handle_type handle, bool forWrite) {
  namespace ops = asio::detail::socket_ops;
  error_code ec;
  const int r =
      forWrite ? ops::poll_write(handle, 0, kPollMs, ec) : ops::poll_read(handle, 0, kPollMs, ec);
  return r >= 0 || ec == asio::error::interrupted;
}

// A gate that throws lets nothing through.
bool CallGate(const Server::Gate& gate, int connection, const ReceivedFrame& frame) {
  try {
    return gate(connection, frame);
  } catch (...) {
    return false;
  }
}

template <typename F, typename... Args>
std::vector<Reply> CallSafely(const F& f, Args&&... args) {
  try {
    return f(std::forward<Args>(args)...);
  } catch (...) {
    return {};
  }
}

}  // namespace

struct Server::Impl {
  struct Outgoing {
    Clock::time_point due;
    Bytes frame;
  };

  struct Connection {
    Connection(int connectionId, tcp::socket s)
        : id(connectionId), socket(std::move(s)), handle(socket.native_handle()) {}

    const int id;
    tcp::socket socket;
    const tcp::socket::native_handle_type handle;  // for the polls
    // Held for each whole write (and by the reader while it closes the
    // socket); always taken before Impl::mu.
    std::mutex writeMutex;
    // The thread objects are touched only by the accept thread and, once
    // that has ended, by Stop.
    std::thread reader;
    std::thread sender;

    // Everything below is guarded by Impl::mu.
    bool closing = false;  // shut down: nothing more is read or written
    bool closed = false;   // the reader has closed the socket
    bool paused = false;
    bool readerDone = false;
    bool senderDone = false;
    std::shared_ptr<const detail::Cipher> cipher;
    std::deque<Outgoing> outgoing;
    size_t frameCount = 0;
  };

  explicit Impl(uint16_t requestedPort) : acceptor(io) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), requestedPort);
    acceptor.open(endpoint.protocol());
#ifndef _WIN32
    // On Windows this option would let another socket take the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    StartAccept();
    acceptThread = std::thread([this] { io.run(); });
  }

  // --- accepting ---

  void StartAccept() {
    acceptor.async_accept(connectionIo, [this](const error_code& ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
    }
    if (ec) {
      // For instance out of descriptors: try again a little later.
      std::this_thread::sleep_for(kAcceptRetry);
      StartAccept();
      return;
    }
    ReapFinished();
    error_code ignored;
    Connection* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      if (Clock::now() < refuseUntil) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        const int id = ++accepted;
        auto owned = std::make_unique<Connection>(id, std::move(socket));
        c = owned.get();
        c->cipher = defaultCipher;
        connections.emplace(id, std::move(owned));
      }
    }
    if (c != nullptr) StartThreads(c);
    cv.notify_all();
    StartAccept();
  }

  void StartThreads(Connection* c) {
    try {
      c->sender = std::thread([this, c] { SenderLoop(c); });
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      error_code ignored;
      c->socket.close(ignored);
      c->closing = c->closed = c->readerDone = c->senderDone = true;
      return;
    }
    try {
      c->reader = std::thread([this, c] { ReaderLoop(c); });
    } catch (...) {
      Finish(c);  // as the reader would have: the sender may be writing
    }
  }

  // Joins the threads of connections that have ended (accept thread only).
  void ReapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& entry : connections) {
        Connection& c = *entry.second;
        if (!c.readerDone || !c.senderDone) continue;
        if (c.reader.joinable()) done.push_back(std::move(c.reader));
        if (c.sender.joinable()) done.push_back(std::move(c.sender));
      }
    }
    for (auto& t : done) t.join();
  }

  // --- reading ---

  void ReaderLoop(Connection* c) {
    ConnectHandler onConnect;
    {
      std::lock_guard<std::mutex> lock(mu);
      onConnect = connectHandler;
    }
    if (onConnect) QueueReplies(c, CallSafely(onConnect, c->id));

    Bytes buffer;
    Bytes block(kReadBlock);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [c] { return c->closing || !c->paused; });
        if (c->closing) break;
      }
      // Wait for data first, so that a pause set meanwhile holds back the read.
      if (!Poll(c->handle, false)) break;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (c->closing) break;
        if (c->paused) continue;
      }
      error_code ec;
      const size_t n = c->socket.read_some(asio::buffer(block), ec);
      if (ec == asio::error::would_block || ec == asio::error::interrupted) continue;
      if (ec || n == 0) break;
      const Clock::time_point now = Clock::now();
      buffer.insert(buffer.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      if (!TakeFrames(c, buffer, now)) break;
    }
    Finish(c);
  }

  // Handles the whole frames at the start of the buffer and removes them;
  // false when a header announces too long a body.
  bool TakeFrames(Connection* c, Bytes& buffer, Clock::time_point now) {
    size_t pos = 0;
    bool ok = true;
    wire::FrameHeader header;
    while (wire::ReadHeader(buffer.data() + pos, buffer.size() - pos, header)) {
      if (header.length > wire::kMaxBody) {
        ok = false;
        break;
      }
      if (buffer.size() - pos - wire::kHeaderSize < header.length) break;
      const uint8_t* body = buffer.data() + pos + wire::kHeaderSize;
      ReceivedFrame frame;
      frame.connection = c->id;
      frame.type = header.type;
      frame.flags = header.flags;
      frame.wireLength = header.length;
      frame.received = now;
      if ((header.flags & 1) != 0) {
        frame.cipher.assign(body, body + header.length);
        std::shared_ptr<const detail::Cipher> cipher;
        {
          std::lock_guard<std::mutex> lock(mu);
          cipher = c->cipher;
        }
        frame.decipherFailed = !cipher || !cipher->DecryptPayload(body, header.length, frame.body);
      } else {
        frame.body.assign(body, body + header.length);
      }
      pos += wire::kHeaderSize + header.length;
      Deliver(c, std::move(frame));
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    return ok;
  }

  void Deliver(Connection* c, ReceivedFrame frame) {
    Gate admit;
    {
      std::lock_guard<std::mutex> lock(mu);
      admit = gate;
    }
    const bool admitted = !admit || CallGate(admit, c->id, frame);
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = handlers.find(frame.type);
      if (admitted && it != handlers.end()) {
        handler = it->second;
        ++runningHandlers[frame.type];
      }
    }
    // The handler's effects and the frame's record are both in place before
    // any reply can leave: a client that sees an answer finds its request
    // recorded, and a frame seen in Frames has had its handler run.
    std::vector<Reply> replies;
    if (handler) {
      insideHandler = true;
      replies = CallSafely(handler, c->id, frame);
      insideHandler = false;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (handler) --runningHandlers[frame.type];
      ++c->frameCount;
      ++typeCounts[frame.type];
      frames.push_back(std::move(frame));
    }
    cv.notify_all();
    QueueReplies(c, std::move(replies));
  }

  void Finish(Connection* c) {
    error_code ignored;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!c->closing) {
        c->closing = true;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);  // ends a waiting writer
      }
    }
    cv.notify_all();
    {
      std::lock_guard<std::mutex> writeLock(c->writeMutex);
      std::lock_guard<std::mutex> lock(mu);
      c->socket.close(ignored);
      c->closed = true;
      c->readerDone = true;
    }
    cv.notify_all();
  }

  // Marks the connection closing and wakes its threads (mu held).
  void ShutDownLocked(Connection* c) {
    if (c->closing) return;
    c->closing = true;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // --- writing ---

  // Writes bytes whole, or in the given pieces with pauses between them,
  // holding the write mutex throughout so nothing interleaves.
  bool Write(Connection* c, const Bytes& bytes, const std::vector<size_t>& pieces,
             std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> writeLock(c->writeMutex);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (c->closing) return false;
    }
    size_t pos = 0;
    size_t piece = 0;
    while (pos < bytes.size()) {
      size_t n = bytes.size() - pos;
      if (piece < pieces.size()) n = std::min(n, pieces[piece]);
      ++piece;
      if (n == 0) continue;
      if (pos > 0 && pause.count() > 0) {
        std::unique_lock<std::mutex> lock(mu);
        if (cv.wait_for(lock, pause, [c] { return c->closing; })) return false;
      }
      if (!WriteAll(c, bytes.data() + pos, n)) return false;
      pos += n;
    }
    return true;
  }

  // Writes n bytes, waiting while the socket's buffer is full (write mutex held).
  bool WriteAll(Connection* c, const uint8_t* data, size_t n) {
    while (n > 0) {
      error_code ec;
      const size_t done = c->socket.write_some(asio::buffer(data, n), ec);
      if (ec == asio::error::would_block || ec == asio::error::interrupted) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (c->closing) return false;
        }
        if (!Poll(c->handle, true)) return false;
        continue;
      }
      if (ec) return false;
      data += done;
      n -= done;
    }
    return true;
  }

  Bytes Encode(Connection* c, uint16_t type, const Bytes& body, bool encrypt,
               const Bytes& keyOverride) const {
    if (!encrypt) return wire::Frame(type, body, 0);
    std::shared_ptr<const detail::Cipher> cipher;
    if (!keyOverride.empty()) {
      cipher = detail::Cipher::Make(keyOverride);
    } else if (c != nullptr) {
      std::lock_guard<std::mutex> lock(mu);
      cipher = c->cipher;
    }
    if (!cipher) return {};
    return wire::Frame(type, cipher->EncryptPayload(body.data(), body.size()), 1);
  }

  bool QueueReplies(Connection* c, const std::vector<Reply>& replies) {
    bool all = true;
    for (const Reply& reply : replies) {
      Bytes frame = Encode(c, reply.type, reply.body, reply.encrypt, reply.key);
      if (frame.empty()) {
        all = false;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      if (c->closing) return false;
      Clock::time_point due = Clock::now() + reply.delay;
      if (!c->outgoing.empty()) due = std::max(due, c->outgoing.back().due);
      c->outgoing.push_back(Outgoing{due, std::move(frame)});
    }
    cv.notify_all();
    return all;
  }

  void SenderLoop(Connection* c) {
    std::unique_lock<std::mutex> lock(mu);
    while (!c->closing) {
      if (c->outgoing.empty()) {
        cv.wait(lock);
        continue;
      }
      const Clock::time_point due = c->outgoing.front().due;
      if (Clock::now() < due) {
        cv.wait_until(lock, due);
        continue;
      }
      Bytes frame = std::move(c->outgoing.front().frame);
      c->outgoing.pop_front();
      lock.unlock();
      Write(c, frame, {}, std::chrono::milliseconds(0));
      lock.lock();
    }
    c->outgoing.clear();
    c->senderDone = true;
    cv.notify_all();
  }

  // --- lookup ---

  Connection* FindLocked(int id) const {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second.get();
  }

  Connection* Find(int id) const {
    std::lock_guard<std::mutex> lock(mu);
    return FindLocked(id);
  }

  template <typename Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  // Declared first so that they are destroyed last, after every socket. The
  // accept thread runs io; connectionIo only owns the connections' sockets
  // (their blocking calls need no running context), so that their traffic
  // never wakes the accept thread.
  asio::io_context io;
  asio::io_context connectionIo;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::thread acceptThread;
  std::mutex stopMutex;
  bool stopped = false;  // guarded by stopMutex

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu. Connections are never removed before destruction, so a
  // pointer to one stays valid without the lock.
  bool stopping = false;
  int accepted = 0;
  std::map<int, std::unique_ptr<Connection>> connections;
  std::vector<ReceivedFrame> frames;
  std::map<uint16_t, size_t> typeCounts;
  std::map<uint16_t, Handler> handlers;
  // Calls of each type's handler in progress: removing a handler waits for
  // them, so that whatever the handler refers to may go right after.
  std::map<uint16_t, int> runningHandlers;
  static thread_local bool insideHandler;
  ConnectHandler connectHandler;
  Gate gate;
  std::shared_ptr<const detail::Cipher> defaultCipher;
  Clock::time_point refuseUntil{};
};

thread_local bool Server::Impl::insideHandler = false;

Server::Server(uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> stopLock(d.stopMutex);
  if (d.stopped) return;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.stopping = true;
    for (auto& entry : d.connections) d.ShutDownLocked(entry.second.get());
  }
  d.cv.notify_all();
  asio::post(d.io, [&d] {
    error_code ignored;
    d.acceptor.close(ignored);
  });
  if (d.acceptThread.joinable()) d.acceptThread.join();
  // The accept thread has ended: no connection is added any more, and the
  // thread objects are ours alone.
  for (auto& entry : d.connections) {
    if (entry.second->reader.joinable()) entry.second->reader.join();
    if (entry.second->sender.joinable()) entry.second->sender.join();
  }
  d.stopped = true;
}

int Server::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

int Server::LatestConnection() const { return ConnectionCount(); }

bool Server::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [this, n] { return impl_->accepted >= n; });
}

bool Server::IsOpen(int connection) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const Impl::Connection* c = impl_->FindLocked(connection);
  return c != nullptr && !c->closing;
}

bool Server::WaitForClose(int connection, std::chrono::milliseconds timeout) const {
  Impl::Connection* c = impl_->Find(connection);
  if (c == nullptr) return false;
  return impl_->WaitFor(timeout, [c] { return c->closed; });
}

std::vector<int> Server::OpenConnections() const {
  std::vector<int> ids;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& entry : impl_->connections) {
    if (!entry.second->closing) ids.push_back(entry.first);
  }
  return ids;
}

void Server::RefuseConnectionsFor(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->refuseUntil = Clock::now() + period;
}

void Server::Close(int connection) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl::Connection* c = impl_->FindLocked(connection);
    if (c == nullptr) return;
    impl_->ShutDownLocked(c);
  }
  impl_->cv.notify_all();
}

void Server::PauseReading(int connection, bool paused) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl::Connection* c = impl_->FindLocked(connection);
    if (c == nullptr) return;
    c->paused = paused;
  }
  impl_->cv.notify_all();
}

void Server::SetKey(int connection, const Bytes& key) {
  auto cipher = detail::Cipher::Make(key);
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Connection* c = impl_->FindLocked(connection);
  if (c != nullptr) c->cipher = std::move(cipher);
}

void Server::SetDefaultKey(const Bytes& key) {
  auto cipher = detail::Cipher::Make(key);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->defaultCipher = std::move(cipher);
}

bool Server::SendFrame(int connection, uint16_t type, const Bytes& body, bool encrypt) {
  Impl::Connection* c = impl_->Find(connection);
  if (c == nullptr) return false;
  const Bytes frame = impl_->Encode(c, type, body, encrypt, Bytes());
  if (frame.empty()) return false;
  return impl_->Write(c, frame, {}, std::chrono::milliseconds(0));
}

bool Server::SendRaw(int connection, const Bytes& bytes) {
  Impl::Connection* c = impl_->Find(connection);
  return c != nullptr && impl_->Write(c, bytes, {}, std::chrono::milliseconds(0));
}

bool Server::SendRawSplit(int connection, const Bytes& bytes, const std::vector<size_t>& pieces,
                          std::chrono::milliseconds pause) {
  Impl::Connection* c = impl_->Find(connection);
  return c != nullptr && impl_->Write(c, bytes, pieces, pause);
}

Bytes Server::EncodeFrame(int connection, uint16_t type, const Bytes& body, bool encrypt) const {
  return impl_->Encode(impl_->Find(connection), type, body, encrypt, Bytes());
}

bool Server::Queue(int connection, const Reply& reply) {
  Impl::Connection* c = impl_->Find(connection);
  return c != nullptr && impl_->QueueReplies(c, {reply});
}

std::vector<ReceivedFrame> Server::Frames(int connection) const {
  std::vector<ReceivedFrame> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const ReceivedFrame& f : impl_->frames) {
    if (f.connection == connection) out.push_back(f);
  }
  return out;
}

std::vector<ReceivedFrame> Server::AllFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->frames;
}

bool Server::WaitForFrames(int connection, size_t n, std::chrono::milliseconds timeout) const {
  // The connection may not have been accepted yet: look it up each time.
  return impl_->WaitFor(timeout, [this, connection, n] {
    const Impl::Connection* c = impl_->FindLocked(connection);
    return c != nullptr && c->frameCount >= n;
  });
}

bool Server::WaitForFramesOfType(uint16_t type, size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [this, type, n] {
    auto it = impl_->typeCounts.find(type);
    return (it == impl_->typeCounts.end() ? 0 : it->second) >= n;
  });
}

void Server::SetHandler(uint16_t type, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (handler) {
    impl_->handlers[type] = std::move(handler);
  } else {
    impl_->handlers.erase(type);
  }
}

void Server::ClearHandler(uint16_t type) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->handlers.erase(type);
  // A handler that removes a handler does not wait (it might wait for itself).
  if (Impl::insideHandler) return;
  impl_->cv.wait(lock, [this, type] { return impl_->runningHandlers[type] == 0; });
}

void Server::SetGate(Gate gate) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->gate = std::move(gate);
}

void Server::SetConnectHandler(ConnectHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->connectHandler = std::move(handler);
}

}  // namespace qvsim
