// The service's framing and payload cipher, the server's own implementation.
#include <qvbuild/BuildSecrets.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Cipher.h"
#include "qvsim/SimServer.h"

namespace qvsim {
namespace detail {

namespace {
constexpr size_t kBlock = 8;
constexpr size_t kPrefix = 4;

size_t PayloadSize(size_t dataLength) {
  return (dataLength + kPrefix + kBlock - 1) / kBlock * kBlock;
}
}  // namespace

std::shared_ptr<const Cipher> Cipher::Make(const Bytes& key) {
  if (!wire::UsableKey(key)) return nullptr;
  return std::make_shared<const Cipher>(key);
}

Cipher::Cipher(const Bytes& key) {
  BF_set_key(&schedule_, static_cast<int>(key.size()), key.data());
}

void Cipher::EncryptBlocks(const uint8_t* in, size_t length, uint8_t* out) const {
  for (size_t i = 0; i + kBlock <= length; i += kBlock) {
    BF_ecb_encrypt(in + i, out + i, &schedule_, BF_ENCRYPT);
  }
}

void Cipher::DecryptBlocks(const uint8_t* in, size_t length, uint8_t* out) const {
  for (size_t i = 0; i + kBlock <= length; i += kBlock) {
    BF_ecb_encrypt(in + i, out + i, &schedule_, BF_DECRYPT);
  }
}

Bytes Cipher::EncryptPayload(const uint8_t* data, size_t length) const {
  if (length > std::numeric_limits<uint32_t>::max() - kBlock) return {};
  Bytes plain(PayloadSize(length), 0);
  const uint32_t n = static_cast<uint32_t>(length);
  for (size_t i = 0; i < kPrefix; ++i) plain[i] = static_cast<uint8_t>(n >> (8 * i));
  if (length > 0) std::memcpy(plain.data() + kPrefix, data, length);
  EncryptBlocks(plain.data(), plain.size(), plain.data());
  return plain;
}

bool Cipher::DecryptPayload(const uint8_t* data, size_t length, Bytes& plain) const {
  if (length < kBlock || length % kBlock != 0) return false;
  Bytes text(length);
  DecryptBlocks(data, length, text.data());
  const size_t n = wire::GetU32(text.data());
  if (n > length - kPrefix || PayloadSize(n) != length) return false;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(kPrefix + n), text.end(),
                   [](uint8_t b) { return b == 0; })) {
    return false;
  }
  plain.assign(text.begin() + kPrefix, text.begin() + static_cast<std::ptrdiff_t>(kPrefix + n));
  return true;
}

}  // namespace detail

namespace wire {

bool ReadHeader(const uint8_t* data, size_t size, FrameHeader& header) {
  if (size < kHeaderSize) return false;
  header.type = GetU16(data);
  header.length = GetU32(data + 2);
  header.flags = data[6];
  return true;
}

bool UsableKey(const Bytes& key) { return key.size() >= 4 && key.size() <= 56; }

Bytes EncryptPayload(const Bytes& key, const uint8_t* data, size_t length) {
  auto cipher = detail::Cipher::Make(key);
  return cipher ? cipher->EncryptPayload(data, length) : Bytes();
}

bool DecryptPayload(const Bytes& key, const uint8_t* data, size_t length, Bytes& plain) {
  auto cipher = detail::Cipher::Make(key);
  return cipher && cipher->DecryptPayload(data, length, plain);
}

Bytes EncryptBlocks(const Bytes& key, const uint8_t* data, size_t length) {
  auto cipher = detail::Cipher::Make(key);
  if (!cipher || length % 8 != 0) return {};
  Bytes out(length);
  cipher->EncryptBlocks(data, length, out.data());
  return out;
}

Bytes DecryptBlocks(const Bytes& key, const uint8_t* data, size_t length) {
  auto cipher = detail::Cipher::Make(key);
  if (!cipher || length % 8 != 0) return {};
  Bytes out(length);
  cipher->DecryptBlocks(data, length, out.data());
  return out;
}

Bytes Frame(uint16_t type, const Bytes& body, uint8_t flags) {
  Bytes out;
  out.reserve(kHeaderSize + body.size());
  PutU16(out, type);
  PutU32(out, static_cast<uint32_t>(body.size()));
  out.push_back(flags);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void PutU16(Bytes& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t GetU64(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

Bytes ServerTimeBody(uint64_t epochMicros) {
  Bytes out;
  PutU64(out, epochMicros);
  return out;
}

Bytes AdminMessageBody(const std::u16string& wide, const std::string& narrow, bool flag) {
  constexpr size_t kWideUnits = 2000;
  constexpr size_t kNarrowOffset = 4000;
  constexpr size_t kNarrowBytes = 500;
  constexpr size_t kFlagOffset = 4500;
  Bytes out(4501, 0);
  const size_t units = std::min(wide.size(), kWideUnits);
  for (size_t i = 0; i < units; ++i) {
    out[2 * i] = static_cast<uint8_t>(wide[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(wide[i] >> 8);
  }
  const size_t bytes = std::min(narrow.size(), kNarrowBytes);
  if (bytes > 0) std::memcpy(out.data() + kNarrowOffset, narrow.data(), bytes);
  out[kFlagOffset] = flag ? 1 : 0;
  return out;
}

}  // namespace wire

Bytes InitialKey() {
  Bytes key(16);
  qvbuild::InitialKey(key.data());
  return key;
}

Bytes ClientId() {
  Bytes id(16);
  qvbuild::ClientId(id.data());
  return id;
}

}  // namespace qvsim
