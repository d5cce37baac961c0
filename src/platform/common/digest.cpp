#include "platform/common/digest.h"

#include <bit>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace Velun {

namespace {

using OneShot = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);

template <std::size_t Length>
std::string oneShotHex(OneShot digest, const void* data, std::size_t size) {
  unsigned char md[Length];
  digest(static_cast<const unsigned char*>(data), size, md);
  return toHex(md, Length);
}

// The digest functions read bytes; on a big-endian host the code units are swapped first so the
// bytes hashed are always the little-endian form.
template <std::size_t Length>
std::string oneShotHexW(OneShot digest, std::u16string_view text) {
  if constexpr (std::endian::native == std::endian::little) {
    return oneShotHex<Length>(digest, text.data(), text.size() * sizeof(char16_t));
  } else {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
      bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
      bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return oneShotHex<Length>(digest, bytes.data(), bytes.size());
  }
}

// Fetched once: the implicit fetch behind EVP_sha3_512() (and behind the one-shot SHA1()) looks
// the algorithm up on every use, which costs more than hashing a short text. Deliberately never
// freed, so no exit-time order with the library's own clean-up arises.
const EVP_MD* fetchedOnce(const char* name, const EVP_MD* implicit) {
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : implicit;
}

const EVP_MD* sha3_512() {
  static const EVP_MD* const md = fetchedOnce("SHA3-512", EVP_sha3_512());
  return md;
}

const EVP_MD* sha1() {
  static const EVP_MD* const md = fetchedOnce("SHA1", EVP_sha1());
  return md;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One context per thread, re-initialised for each checksum: no allocation per event.
EVP_MD_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context;
  if (!context) context.reset(EVP_MD_CTX_new());
  return context.get();
}

std::uint64_t firstQueuedError() { return ERR_get_error(); }

}  // namespace

std::string toHex(const void* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string sha1Hex(std::string_view text) {
  // Hashed for every file of an integrity scan: the thread's context and the fetched algorithm.
  EVP_MD_CTX* context = threadContext();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (context != nullptr && EVP_DigestInit_ex2(context, sha1(), nullptr) == 1 &&
      EVP_DigestUpdate(context, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(context, md, &length) == 1) {
    return toHex(md, length);
  }
  return oneShotHex<SHA_DIGEST_LENGTH>(SHA1, text.data(), text.size());
}

std::string sha256Hex(std::string_view text) {
  return oneShotHex<SHA256_DIGEST_LENGTH>(SHA256, text.data(), text.size());
}

std::string sha512Hex(std::string_view text) {
  return oneShotHex<SHA512_DIGEST_LENGTH>(SHA512, text.data(), text.size());
}

std::string sha1HexW(std::u16string_view text) { return oneShotHexW<SHA_DIGEST_LENGTH>(SHA1, text); }

std::string sha512HexW(std::u16string_view text) {
  return oneShotHexW<SHA512_DIGEST_LENGTH>(SHA512, text);
}

backports::expected<std::string, std::uint64_t> sha3_512Hex(std::string_view text) {
  EVP_MD_CTX* context = threadContext();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (context == nullptr || EVP_DigestInit_ex2(context, sha3_512(), nullptr) != 1 ||
      EVP_DigestUpdate(context, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context, md, &length) != 1) {
    return backports::unexpected(firstQueuedError());
  }
  return toHex(md, length);
}

}  // namespace Velun
