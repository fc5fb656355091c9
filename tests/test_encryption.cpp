// The cipher of enciphered bodies, through the exported helpers, checked
// against published Blowfish vectors and against the simulated server's own
// cipher code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorvelServerAPI.h"
#include "qvsim/SimServer.h"

namespace {

// Reads two digits per byte, so "4EF9" gives 0x4E, 0xF9. A single digit left at the end is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

TEST(Encryption, PublishedBlowfishVectors) {
  const Vector vectors[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
  };
  for (const Vector& v : vectors) {
    const auto key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
    std::vector<uint8_t> out(8);
    // The form that writes through a raw pointer adds no length prefix: 8 bytes in give 8 bytes
    // out, so the result can be compared with the vector directly.
    ASSERT_EQ(Helpers::Encrypt(key.data(), 8, plain.data(), 8, out.data()), 8u) << v.key;
    EXPECT_EQ(out, cipher) << v.key;
    ASSERT_EQ(Helpers::Decrypt(key.data(), 8, cipher.data(), 8, out.data()), 8u);
    EXPECT_EQ(out, plain) << v.key;
  }
}

TEST(Encryption, RawFormsTakeWholeBlocksOnly) {
  const std::vector<uint8_t> key(16, 1), data(12, 2);
  // 12 bytes are one and a half blocks. The 0xEE fill makes a write of even the first whole block
  // visible.
  std::vector<uint8_t> out(12, 0xEE);
  EXPECT_EQ(Helpers::Encrypt(key.data(), 16, data.data(), 12, out.data()), 0u);
  EXPECT_EQ(Helpers::Decrypt(key.data(), 16, data.data(), 12, out.data()), 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(12, 0xEE));
  // Keys the cipher does not take give 0, never an exception.
  EXPECT_EQ(Helpers::Encrypt(key.data(), 3, data.data(), 8, out.data()), 0u);
  EXPECT_EQ(Helpers::Encrypt(key.data(), 0, data.data(), 8, out.data()), 0u);
}

TEST(Encryption, PayloadLengthsAndRoundTrip) {
  const std::vector<uint8_t> key(16, 0x42);
  const struct {
    uint32_t plain;
    uint32_t cipher;
  } sizes[] = {{0, 8}, {4, 8}, {5, 16}, {12, 16}, {13, 24}, {618, 624}};
  for (const auto& s : sizes) {
    std::vector<uint8_t> data(s.plain);
    for (uint32_t i = 0; i < s.plain; ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> cipher;
    EXPECT_EQ(Helpers::Encrypt(key.data(), 16, data.data(), s.plain, cipher), s.cipher);
    EXPECT_EQ(cipher.size(), s.cipher);
    // The server's own cipher code reads what the library wrote, and back.
    qvsim::Bytes plain;
    ASSERT_TRUE(qvsim::wire::DecryptPayload(key, cipher.data(), cipher.size(), plain));
    EXPECT_EQ(plain, data);
    const qvsim::Bytes fromServer = qvsim::wire::EncryptPayload(key, data.data(), data.size());
    // Byte equality also covers the padding: both sides have to fill the end of the last block
    // alike, or this fails although each can read the other.
    EXPECT_EQ(fromServer, cipher);
    // Starts with two bytes in it, so a Decrypt that appended instead of replacing the content
    // would show.
    std::vector<uint8_t> back{9, 9};
    EXPECT_EQ(Helpers::Decrypt(key.data(), 16, fromServer.data(), s.cipher, back), s.plain);
    EXPECT_EQ(back, data);
  }
}

TEST(Encryption, DecryptLeavesOutAloneWhenThePayloadIsInvalid) {
  const std::vector<uint8_t> key(16, 0x42);
  std::vector<uint8_t> plain(8, 0);
  plain[0] = 5;  // claims 5 bytes where 4 are left
  const qvsim::Bytes lying = qvsim::wire::EncryptBlocks(key, plain.data(), plain.size());
  std::vector<uint8_t> out{1, 2, 3};
  // The 3 is the size out already had, so a result other than 0 does not by itself tell that the
  // payload was valid.
  EXPECT_EQ(Helpers::Decrypt(key.data(), 16, lying.data(), 8, out), 3u);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Helpers::Decrypt(key.data(), 16, lying.data(), 3, out), 0u);  // below 4
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));

  // Not a whole number of blocks: the trailing bytes are ignored.
  const std::vector<uint8_t> data = {7, 7, 7};
  std::vector<uint8_t> cipher;
  Helpers::Encrypt(key.data(), 16, data.data(), 3, cipher);
  cipher.push_back(0xAA);
  cipher.push_back(0xBB);
  std::vector<uint8_t> back;
  // The prefix and 3 bytes make 7, padded to one block of 8. With the two extra bytes the length
  // is 10, of which only the first 8 are deciphered.
  EXPECT_EQ(Helpers::Decrypt(key.data(), 16, cipher.data(), 10, back), 3u);
  EXPECT_EQ(back, data);
}

}  // namespace
