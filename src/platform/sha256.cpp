#include "platform/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <new>

#include "platform/hex.h"

namespace zyt {

std::string sha256sum(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // One-shot digest of memory: it fails only when OpenSSL cannot allocate.
  if (EVP_Digest(s.data(), s.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  std::string out;
  out.reserve(size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) hex::appendByte(out, md[i]);
  return out;
}

}  // namespace zyt
