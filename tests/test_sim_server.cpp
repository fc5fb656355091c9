// Self-test of the simulated server: its cipher against published Blowfish
// vectors, the payload format, and its framing over a loopback connection
// driven by a plain asio client.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvsim/SimServer.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qvsim::Bytes;
using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Seq(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

const Bytes kKey = FromHex("00112233445566778899aabbccddeeff");
const Bytes kOtherKey = FromHex("ffeeddccbbaa99887766554433221100");

// A blocking client whose reads give up after a time limit.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
  }

  void Send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  void SendEachByte(const Bytes& bytes, milliseconds pause) {
    for (uint8_t b : bytes) {
      asio::write(socket_, asio::buffer(&b, 1));
      std::this_thread::sleep_for(pause);
    }
  }

  bool ReadExactly(uint8_t* out, size_t n, milliseconds timeout = kWait) {
    bool done = false;
    boost::system::error_code result;
    asio::async_read(socket_, asio::buffer(out, n),
                     [&](const boost::system::error_code& ec, size_t) {
                       done = true;
                       result = ec;
                     });
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return !result;
  }

  // Reads one frame; false on end of stream, error or time-out.
  bool ReadFrame(qvsim::wire::FrameHeader& header, Bytes& body) {
    uint8_t raw[qvsim::wire::kHeaderSize];
    if (!ReadExactly(raw, sizeof raw)) return false;
    qvsim::wire::ReadHeader(raw, sizeof raw, header);
    if (header.length > (1u << 20)) return false;
    body.assign(header.length, 0);
    return header.length == 0 || ReadExactly(body.data(), body.size());
  }

  // True when the server ends the stream (no byte arrives before that).
  bool SeesEndOfStream() {
    uint8_t b = 0;
    bool done = false;
    boost::system::error_code result;
    asio::async_read(socket_, asio::buffer(&b, 1),
                     [&](const boost::system::error_code& ec, size_t) {
                       done = true;
                       result = ec;
                     });
    io_.restart();
    io_.run_for(kWait);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return result == asio::error::eof || result == asio::error::connection_reset;
  }

  size_t Available() { return socket_.available(); }
  void Close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

Bytes Payload(const Bytes& key, const Bytes& data) {
  return qvsim::wire::EncryptPayload(key, data.data(), data.size());
}

// --- cipher ---

TEST(SimServer, BlowfishKnownVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes key = FromHex(c.key);
    const Bytes plain = FromHex(c.plain);
    const Bytes cipher = FromHex(c.cipher);
    EXPECT_EQ(qvsim::wire::EncryptBlocks(key, plain.data(), plain.size()), cipher);
    EXPECT_EQ(qvsim::wire::DecryptBlocks(key, cipher.data(), cipher.size()), plain);
  }
  // ECB: equal blocks give equal cipher blocks, each on its own.
  const Bytes zeros(16, 0);
  const Bytes two = qvsim::wire::EncryptBlocks(FromHex("0000000000000000"), zeros.data(), 16);
  EXPECT_EQ(two, FromHex("4ef997456198dd784ef997456198dd78"));
}

TEST(SimServer, RawBlocksRejectPartialBlocksAndUnusableKeys) {
  const Bytes twelve = Seq(12);
  EXPECT_TRUE(qvsim::wire::EncryptBlocks(kKey, twelve.data(), twelve.size()).empty());
  EXPECT_TRUE(qvsim::wire::DecryptBlocks(kKey, twelve.data(), twelve.size()).empty());
  const Bytes eight = Seq(8);
  for (size_t keyLength : {0u, 3u, 57u}) {
    SCOPED_TRACE(keyLength);
    const Bytes key(keyLength, 0x42);
    EXPECT_FALSE(qvsim::wire::UsableKey(key));
    EXPECT_TRUE(qvsim::wire::EncryptBlocks(key, eight.data(), eight.size()).empty());
    EXPECT_TRUE(Payload(key, eight).empty());
  }
  EXPECT_TRUE(qvsim::wire::UsableKey(Bytes(4, 1)));
  EXPECT_TRUE(qvsim::wire::UsableKey(Bytes(56, 1)));
}

TEST(SimServer, PayloadFormat) {
  const struct {
    size_t data;
    size_t cipher;
  } cases[] = {{0, 8}, {1, 8}, {4, 8}, {5, 16}, {12, 16}, {13, 24}, {100, 104}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Bytes data = Seq(c.data);
    const Bytes cipher = Payload(kKey, data);
    ASSERT_EQ(cipher.size(), c.cipher);
    // Plain text: uint32 LE length, the data, zero padding.
    const Bytes plain = qvsim::wire::DecryptBlocks(kKey, cipher.data(), cipher.size());
    ASSERT_EQ(plain.size(), c.cipher);
    EXPECT_EQ(qvsim::wire::GetU32(plain.data()), c.data);
    EXPECT_EQ(Bytes(plain.begin() + 4, plain.begin() + 4 + static_cast<long>(c.data)), data);
    for (size_t i = 4 + c.data; i < plain.size(); ++i) EXPECT_EQ(plain[i], 0) << i;
    Bytes back = {9, 9};
    ASSERT_TRUE(qvsim::wire::DecryptPayload(kKey, cipher.data(), cipher.size(), back));
    EXPECT_EQ(back, data);
  }
}

TEST(SimServer, DecryptPayloadRejectsInvalidPayloads) {
  auto blocks = [](const Bytes& plain) {
    return qvsim::wire::EncryptBlocks(kKey, plain.data(), plain.size());
  };
  const Bytes valid = Payload(kKey, Seq(5));
  const struct {
    const char* name;
    Bytes key;
    Bytes cipher;
  } cases[] = {
      {"empty", kKey, Bytes()},
      {"short", kKey, Bytes(valid.begin(), valid.begin() + 4)},
      {"partial block", kKey, Bytes(valid.begin(), valid.begin() + 12)},
      {"wrong key", kOtherKey, valid},
      {"empty key", Bytes(), valid},
      {"prefix beyond data", kKey, blocks(FromHex("0500000001020304"))},
      {"extra block", kKey, blocks(FromHex("01000000010000000000000000000000"))},
      {"non-zero padding", kKey, blocks(FromHex("0100000001000001"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {7};
    EXPECT_FALSE(qvsim::wire::DecryptPayload(c.key, c.cipher.data(), c.cipher.size(), out));
    EXPECT_EQ(out, Bytes{7});
  }
}

TEST(SimServer, FramesAndPushedBodies) {
  const Bytes frame = qvsim::wire::Frame(0x1234, {1, 2, 3}, 1);
  EXPECT_EQ(frame, FromHex("34120300000001010203"));
  qvsim::wire::FrameHeader header;
  EXPECT_FALSE(qvsim::wire::ReadHeader(frame.data(), 6, header));
  ASSERT_TRUE(qvsim::wire::ReadHeader(frame.data(), frame.size(), header));
  EXPECT_EQ(header.type, 0x1234);
  EXPECT_EQ(header.length, 3u);
  EXPECT_EQ(header.flags, 1);

  EXPECT_EQ(qvsim::wire::ServerTimeBody(0x0102030405060708ull), FromHex("0807060504030201"));

  const Bytes admin = qvsim::wire::AdminMessageBody(u"Hi\u00e9", "ok", true);
  ASSERT_EQ(admin.size(), 4501u);
  EXPECT_EQ(Bytes(admin.begin(), admin.begin() + 8), FromHex("48006900e9000000"));
  EXPECT_EQ(admin[4000], 'o');
  EXPECT_EQ(admin[4001], 'k');
  EXPECT_EQ(admin[4002], 0);
  EXPECT_EQ(admin[4500], 1);
  // Texts that fill their fields are cut, without a terminator.
  const Bytes full =
      qvsim::wire::AdminMessageBody(std::u16string(2100, u'x'), std::string(600, 'y'), false);
  ASSERT_EQ(full.size(), 4501u);
  EXPECT_EQ(full[3998], 'x');
  EXPECT_EQ(full[4499], 'y');
  EXPECT_EQ(full[4500], 0);
}

TEST(SimServer, BuildValuesHaveSixteenBytes) {
  EXPECT_EQ(qvsim::InitialKey().size(), 16u);
  EXPECT_EQ(qvsim::ClientId().size(), 16u);
  EXPECT_TRUE(qvsim::wire::UsableKey(qvsim::InitialKey()));
}

// --- loopback ---

TEST(SimServer, ReassemblesFramesSplitAtEveryByte) {
  qvsim::Server server;
  server.SetDefaultKey(kKey);
  Client client(server.Port());
  ASSERT_TRUE(server.WaitForConnections(1, kWait));
  EXPECT_EQ(server.LatestConnection(), 1);

  const Bytes plain = Seq(9);
  const Bytes cipher = Payload(kKey, Seq(5));
  Bytes stream = qvsim::wire::Frame(3, plain, 0);
  const Bytes second = qvsim::wire::Frame(5, cipher, 1);
  const Bytes empty = qvsim::wire::Frame(7, {}, 0x80);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), empty.begin(), empty.end());
  client.SendEachByte(stream, milliseconds(1));
  // And three whole frames in one write.
  client.Send(stream);

  ASSERT_TRUE(server.WaitForFrames(1, 6, kWait));
  const auto frames = server.Frames(1);
  ASSERT_EQ(frames.size(), 6u);
  for (size_t round = 0; round < 2; ++round) {
    const qvsim::ReceivedFrame& a = frames[round * 3];
    const qvsim::ReceivedFrame& b = frames[round * 3 + 1];
    const qvsim::ReceivedFrame& c = frames[round * 3 + 2];
    EXPECT_EQ(a.connection, 1);
    EXPECT_EQ(a.type, 3);
    EXPECT_EQ(a.flags, 0);
    EXPECT_EQ(a.wireLength, 9u);
    EXPECT_EQ(a.body, plain);
    EXPECT_TRUE(a.cipher.empty());
    EXPECT_EQ(b.type, 5);
    EXPECT_EQ(b.flags, 1);
    EXPECT_EQ(b.wireLength, 16u);
    EXPECT_FALSE(b.decipherFailed);
    EXPECT_EQ(b.body, Seq(5));
    EXPECT_EQ(b.cipher, cipher);
    EXPECT_EQ(c.type, 7);
    EXPECT_EQ(c.flags, 0x80);
    EXPECT_TRUE(c.body.empty());
  }
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_LE(frames[i - 1].received, frames[i].received);
  EXPECT_TRUE(server.WaitForFramesOfType(5, 2, kWait));
  EXPECT_EQ(server.AllFrames().size(), 6u);
  EXPECT_TRUE(server.Frames(2).empty());
}

TEST(SimServer, MarksFramesThatDoNotDecipher) {
  qvsim::Server server;
  Client client(server.Port());
  ASSERT_TRUE(server.WaitForConnections(1, kWait));
  const Bytes cipher = Payload(kKey, Seq(3));
  client.Send(qvsim::wire::Frame(9, cipher, 1));  // no key yet
  ASSERT_TRUE(server.WaitForFrames(1, 1, kWait));
  server.SetKey(1, kOtherKey);
  client.Send(qvsim::wire::Frame(9, cipher, 1));  // wrong key
  ASSERT_TRUE(server.WaitForFrames(1, 2, kWait));
  server.SetKey(1, kKey);
  client.Send(qvsim::wire::Frame(9, cipher, 1));  // right key
  ASSERT_TRUE(server.WaitForFrames(1, 3, kWait));
  const auto frames = server.Frames(1);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(frames[i].decipherFailed) << i;
    EXPECT_TRUE(frames[i].body.empty()) << i;
    EXPECT_EQ(frames[i].cipher, cipher) << i;
  }
  EXPECT_FALSE(frames[2].decipherFailed);
  EXPECT_EQ(frames[2].body, Seq(3));
}

TEST(SimServer, HandlerRepliesKeepTheirOrder) {
  qvsim::Server server;
  server.SetDefaultKey(kKey);
  std::atomic<int> calls{0};
  server.SetHandler(3, [&](int connection, const qvsim::ReceivedFrame& frame) {
    ++calls;
    EXPECT_EQ(connection, 1);
    std::vector<qvsim::Reply> replies(3);
    replies[0].type = 4;
    replies[0].body = frame.body;
    replies[0].delay = milliseconds(30);
    replies[1].type = 4;
    replies[1].body = {0xAA};
    replies[1].encrypt = true;
    replies[2].type = 4;
    replies[2].body = {0xBB};
    replies[2].encrypt = true;
    replies[2].key = kOtherKey;
    return replies;
  });
  Client client(server.Port());
  client.Send(qvsim::wire::Frame(3, {1, 2}, 0));
  client.Send(qvsim::wire::Frame(8, {}, 0));  // no handler

  qvsim::wire::FrameHeader header;
  Bytes body;
  ASSERT_TRUE(client.ReadFrame(header, body));
  EXPECT_EQ(header.type, 4);
  EXPECT_EQ(header.flags, 0);
  EXPECT_EQ(body, (Bytes{1, 2}));
  Bytes plain;
  ASSERT_TRUE(client.ReadFrame(header, body));
  EXPECT_EQ(header.flags, 1);
  ASSERT_TRUE(qvsim::wire::DecryptPayload(kKey, body.data(), body.size(), plain));
  EXPECT_EQ(plain, Bytes{0xAA});
  ASSERT_TRUE(client.ReadFrame(header, body));
  ASSERT_TRUE(qvsim::wire::DecryptPayload(kOtherKey, body.data(), body.size(), plain));
  EXPECT_EQ(plain, Bytes{0xBB});
  EXPECT_TRUE(server.WaitForFrames(1, 2, kWait));
  EXPECT_EQ(calls, 1);

  server.ClearHandler(3);
  client.Send(qvsim::wire::Frame(3, {1}, 0));
  ASSERT_TRUE(server.WaitForFrames(1, 3, kWait));
  EXPECT_EQ(calls, 1);
}

TEST(SimServer, DelayedReplyDoesNotHoldBackReceivingOrStop) {
  qvsim::Server server;
  server.SetHandler(3, [](int, const qvsim::ReceivedFrame&) {
    qvsim::Reply reply;
    reply.type = 4;
    reply.delay = std::chrono::minutes(10);
    return std::vector<qvsim::Reply>{reply};
  });
  server.SetHandler(5, [](int, const qvsim::ReceivedFrame&) -> std::vector<qvsim::Reply> {
    throw std::runtime_error("dropped");
  });
  Client client(server.Port());
  client.Send(qvsim::wire::Frame(3, {}, 0));
  client.Send(qvsim::wire::Frame(5, {}, 0));
  client.Send(qvsim::wire::Frame(6, {}, 0));
  ASSERT_TRUE(server.WaitForFrames(1, 3, kWait));
  EXPECT_EQ(client.Available(), 0u);
  // A frame queued behind the delayed one waits for it.
  qvsim::Reply later;
  later.type = 10;
  EXPECT_TRUE(server.Queue(1, later));
  server.Stop();
  EXPECT_TRUE(client.SeesEndOfStream());
  EXPECT_FALSE(server.IsOpen(1));
}

TEST(SimServer, ServerSideSending) {
  qvsim::Server server;
  server.SetConnectHandler([](int connection) {
    qvsim::Reply hello;
    hello.type = 200;
    hello.body = {static_cast<uint8_t>(connection)};
    return std::vector<qvsim::Reply>{hello};
  });
  Client client(server.Port());
  qvsim::wire::FrameHeader header;
  Bytes body;
  ASSERT_TRUE(client.ReadFrame(header, body));
  EXPECT_EQ(header.type, 200);
  EXPECT_EQ(body, Bytes{1});
  EXPECT_EQ(server.OpenConnections(), std::vector<int>{1});

  // Without a key nothing can be enciphered.
  EXPECT_FALSE(server.SendFrame(1, 21, {1}, true));
  EXPECT_TRUE(server.EncodeFrame(1, 21, {1}, true).empty());
  server.SetKey(1, kKey);
  const Bytes encoded = server.EncodeFrame(1, 21, Seq(6), true);
  ASSERT_EQ(encoded.size(), 7u + 16u);
  EXPECT_TRUE(server.SendFrame(1, 21, Seq(6), true));
  ASSERT_TRUE(client.ReadFrame(header, body));
  EXPECT_EQ(header.length, 16u);
  Bytes plain;
  ASSERT_TRUE(qvsim::wire::DecryptPayload(kKey, body.data(), body.size(), plain));
  EXPECT_EQ(plain, Seq(6));

  // Split at every byte, and in uneven pieces with the rest last.
  const Bytes frame = qvsim::wire::Frame(17, Seq(11), 0);
  EXPECT_TRUE(server.SendRawSplit(1, frame, std::vector<size_t>(frame.size(), 1), milliseconds(1)));
  ASSERT_TRUE(client.ReadFrame(header, body));
  EXPECT_EQ(header.type, 17);
  EXPECT_EQ(body, Seq(11));
  EXPECT_TRUE(server.SendRawSplit(1, frame, {0, 3, 100}, milliseconds(1)));
  EXPECT_TRUE(server.SendRawSplit(1, frame, {2}, milliseconds(1)));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.ReadFrame(header, body));
    EXPECT_EQ(body, Seq(11));
  }
  EXPECT_TRUE(server.SendRaw(1, {0x16, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(client.ReadFrame(header, body));
  EXPECT_EQ(header.type, 22);
  EXPECT_FALSE(server.SendFrame(2, 21, {}));  // no such connection
}

TEST(SimServer, RefusesConnectionsForAPeriod) {
  qvsim::Server server;
  server.RefuseConnectionsFor(std::chrono::minutes(1));
  {
    Client refused(server.Port());
    EXPECT_TRUE(refused.SeesEndOfStream());
  }
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_EQ(server.LatestConnection(), 0);
  server.RefuseConnectionsFor(milliseconds(0));
  Client accepted(server.Port());
  ASSERT_TRUE(server.WaitForConnections(1, kWait));
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(server.LatestConnection(), 1);
  EXPECT_TRUE(server.IsOpen(1));
}

TEST(SimServer, ClosingFromEitherSide) {
  qvsim::Server server;
  Client first(server.Port());
  Client second(server.Port());
  ASSERT_TRUE(server.WaitForConnections(2, kWait));
  server.Close(1);
  EXPECT_FALSE(server.IsOpen(1));
  EXPECT_TRUE(first.SeesEndOfStream());
  EXPECT_TRUE(server.WaitForClose(1, kWait));
  EXPECT_FALSE(server.SendFrame(1, 21, {}));

  EXPECT_TRUE(server.IsOpen(2));
  second.Close();
  EXPECT_TRUE(server.WaitForClose(2, kWait));
  EXPECT_FALSE(server.IsOpen(2));
  EXPECT_TRUE(server.OpenConnections().empty());
  EXPECT_FALSE(server.WaitForClose(3, milliseconds(0)));
}

TEST(SimServer, OversizedFrameClosesTheConnection) {
  qvsim::Server server;
  Client client(server.Port());
  Bytes header;
  qvsim::wire::PutU16(header, 4);
  qvsim::wire::PutU32(header, qvsim::wire::kMaxBody + 1);
  header.push_back(0);
  client.Send(header);
  EXPECT_TRUE(client.SeesEndOfStream());
  EXPECT_TRUE(server.WaitForClose(1, kWait));
  EXPECT_TRUE(server.Frames(1).empty());
}

TEST(SimServer, PausedReadingHoldsFramesBack) {
  qvsim::Server server;
  Client client(server.Port());
  ASSERT_TRUE(server.WaitForConnections(1, kWait));
  server.PauseReading(1, true);
  client.Send(qvsim::wire::Frame(3, {}, 0));
  EXPECT_FALSE(server.WaitForFrames(1, 1, milliseconds(50)));
  server.PauseReading(1, false);
  EXPECT_TRUE(server.WaitForFrames(1, 1, kWait));
}

TEST(SimServer, StopEndsBlockedWritesAndPausedReaders) {
  qvsim::Server server;
  Client reader(server.Port());  // never reads
  Client paused(server.Port());
  ASSERT_TRUE(server.WaitForConnections(2, kWait));
  server.PauseReading(2, true);
  std::atomic<bool> sent{true};
  std::thread writer([&] { sent = server.SendRaw(1, Bytes(32u << 20, 0)); });
  std::this_thread::sleep_for(milliseconds(50));
  server.Stop();
  writer.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(server.IsOpen(1));
  EXPECT_FALSE(server.IsOpen(2));
  server.Stop();  // again: nothing to do
}

}  // namespace
