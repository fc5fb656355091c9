// Blowfish-ECB with a key schedule computed once, for the server's own use.
#ifndef QVSIM_SRC_CIPHER_H
#define QVSIM_SRC_CIPHER_H

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/blowfish.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qvsim/SimServer.h"

namespace qvsim {
namespace detail {

class Cipher {
 public:
  // Null when the key is unusable.
  static std::shared_ptr<const Cipher> Make(const Bytes& key);

  explicit Cipher(const Bytes& key);  // key must be usable

  // length must be a multiple of 8; in and out may be the same.
  void EncryptBlocks(const uint8_t* in, size_t length, uint8_t* out) const;
  void DecryptBlocks(const uint8_t* in, size_t length, uint8_t* out) const;

  Bytes EncryptPayload(const uint8_t* data, size_t length) const;
  bool DecryptPayload(const uint8_t* data, size_t length, Bytes& plain) const;

 private:
  BF_KEY schedule_;
};

}  // namespace detail
}  // namespace qvsim

#endif  // QVSIM_SRC_CIPHER_H
