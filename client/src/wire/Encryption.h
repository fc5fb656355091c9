// The cipher of enciphered bodies: Blowfish in ECB mode over a payload of a
// 32-bit little-endian length, the data and zero padding to 8 bytes.
#ifndef QV_ENCRYPTION_H
#define QV_ENCRYPTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvlib {

// Builds the enciphered payload of the data into out. False when the key is
// not one the cipher takes (out is then left as it was).
bool EncryptPayload(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                    std::vector<uint8_t>& out);

// Deciphers a payload and puts the data it carries into out. False, with out
// left as it was, when the key is unusable, the payload is shorter than one
// block, or its length prefix claims more than it holds.
bool DecryptPayload(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                    std::vector<uint8_t>& out);

}  // namespace qvlib

#endif  // QV_ENCRYPTION_H
