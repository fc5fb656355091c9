#include "wire/Encryption.h"

#include <cryptopp/blowfish.h>

#include <cstring>

#include "QuorvelServerAPI.h"
#include "wire/WireFormat.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr size_t kBlock = 8;

bool UsableKey(size_t keyLength) {
  return keyLength >= CryptoPP::Blowfish::MIN_KEYLENGTH &&
         keyLength <= CryptoPP::Blowfish::MAX_KEYLENGTH;
}

// Enciphers or deciphers whole blocks; in and out may be the same memory.
template <typename Cipher>
void ProcessBlocks(const uint8_t* key, size_t keyLength, const uint8_t* in, uint8_t* out,
                   size_t length) {
  Cipher cipher(key, keyLength);
  for (size_t i = 0; i + kBlock <= length; i += kBlock) cipher.ProcessBlock(in + i, out + i);
}

}  // namespace

bool EncryptPayload(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                    std::vector<uint8_t>& out) {
  if (!UsableKey(keyLength) || dataLength > 0xFFFFFFFFu - 4 - kBlock) return false;
  const size_t plainLength = (dataLength + 4 + kBlock - 1) / kBlock * kBlock;
  std::vector<uint8_t> buffer(plainLength, 0);
  StoreU32(buffer.data(), static_cast<uint32_t>(dataLength));
  if (dataLength > 0) std::memcpy(buffer.data() + 4, data, dataLength);
  ProcessBlocks<CryptoPP::BlowfishEncryption>(key, keyLength, buffer.data(), buffer.data(),
                                              plainLength);
  out.swap(buffer);
  return true;
}

bool DecryptPayload(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                    std::vector<uint8_t>& out) {
  // Only whole blocks are deciphered; a trailing partial block is ignored.
  const size_t whole = dataLength / kBlock * kBlock;
  if (!UsableKey(keyLength) || whole < kBlock || data == nullptr) return false;
  std::vector<uint8_t> plain(whole);
  ProcessBlocks<CryptoPP::BlowfishDecryption>(key, keyLength, data, plain.data(), whole);
  const uint32_t n = LoadU32(plain.data());
  if (n > whole - 4) return false;
  plain.erase(plain.begin(), plain.begin() + 4);
  plain.resize(n);
  out.swap(plain);
  return true;
}

}  // namespace qvlib

uint32_t Helpers::Encrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, uint8_t* out) {
  if (dataLength % kBlock != 0) return 0;
  try {
    if (!UsableKey(keyLength)) return 0;
    ProcessBlocks<CryptoPP::BlowfishEncryption>(key, keyLength, data, out, dataLength);
    return dataLength;
  } catch (...) {
    return 0;
  }
}

uint32_t Helpers::Decrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, uint8_t* out) {
  if (dataLength % kBlock != 0) return 0;
  try {
    if (!UsableKey(keyLength)) return 0;
    ProcessBlocks<CryptoPP::BlowfishDecryption>(key, keyLength, data, out, dataLength);
    return dataLength;
  } catch (...) {
    return 0;
  }
}

uint32_t Helpers::Encrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, std::vector<uint8_t>& out) {
  try {
    if (!EncryptPayload(key, keyLength, data, dataLength, out)) return 0;
  } catch (...) {
    return 0;
  }
  return static_cast<uint32_t>(out.size());
}

uint32_t Helpers::Decrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, std::vector<uint8_t>& out) {
  if (dataLength < 4) return 0;
  try {
    DecryptPayload(key, keyLength, data, dataLength, out);
  } catch (...) {
  }
  return static_cast<uint32_t>(out.size());
}
