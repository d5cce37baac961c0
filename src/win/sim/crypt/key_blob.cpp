/*
 * Converts RSA keys between OpenSSL key objects and key blobs: a BLOBHEADER, an RSAPUBKEY, then
 * fixed-width little-endian numbers. Writing and reading walk the same component table, so the
 * order and widths agree in both directions. Failures give an empty vector or a null key, never a
 * partial result.
 */
#include "win/sim/crypt/key_blob.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>

namespace win::sim {

namespace {

// Written as a little-endian DWORD, this puts the bytes 52 53 41 31 in the blob, which read
// "RSA1".
constexpr DWORD kPublicMagic = 0x31415352;   // "RSA1"
constexpr DWORD kPrivateMagic = 0x32415352;  // "RSA2"
constexpr BYTE kBlobVersion = 2;

struct Component {
  const char* name;
  bool half;  // half the modulus length (the CRT parts)
};

// The order of the numbers after the modulus in a private key blob.
constexpr Component kPrivateComponents[] = {
    {OSSL_PKEY_PARAM_RSA_FACTOR1, true},      {OSSL_PKEY_PARAM_RSA_FACTOR2, true},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, true},    {OSSL_PKEY_PARAM_RSA_EXPONENT2, true},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, true}, {OSSL_PKEY_PARAM_RSA_D, false},
};

// Given a null pointer, OpenSSL allocates the number, and the returned BignumPtr owns it. When the
// key lacks the parameter the pointer stays null, which callers test instead of the return code.
BignumPtr keyNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key, name, &number);
  return BignumPtr(number);
}

// Pads with zeros to the full length: 65537 in four bytes becomes 01 00 01 00. A missing or too
// large number gives false, but the vector has already grown, so the caller must discard it.
bool appendLittleEndian(std::vector<BYTE>& out, const BIGNUM* number, std::size_t length) {
  const std::size_t offset = out.size();
  out.resize(offset + length);
  return number != nullptr && BN_bn2lebinpad(number, out.data() + offset, static_cast<int>(length)) >= 0;
}

}  // namespace

std::vector<BYTE> rsaKeyBlob(EVP_PKEY* key, DWORD blobType, ALG_ID algorithm) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return {};
  const auto bits = static_cast<DWORD>(EVP_PKEY_get_bits(key));
  // Rounds up to whole bytes: 2048 bits give 256, and 1023 bits give 128.
  const std::size_t modulusLength = (bits + 7) / 8;
  BignumPtr modulus = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  BignumPtr exponent = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
  // The blob has only a 32-bit field for the exponent, so a larger one is refused rather than cut
  // short.
  if (!modulus || !exponent || BN_num_bits(exponent.get()) > 32) return {};
  const bool isPrivate = blobType == PRIVATEKEYBLOB;

  std::vector<BYTE> out(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY));
  const BLOBHEADER header{static_cast<BYTE>(blobType), kBlobVersion, 0, algorithm};
  const RSAPUBKEY rsa{isPrivate ? kPrivateMagic : kPublicMagic, bits, static_cast<DWORD>(BN_get_word(exponent.get()))};
  std::memcpy(out.data(), &header, sizeof(header));
  std::memcpy(out.data() + sizeof(header), &rsa, sizeof(rsa));
  bool complete = appendLittleEndian(out, modulus.get(), modulusLength);
  if (isPrivate) {
    // For a 2048-bit key this adds five numbers of 128 bytes and one of 256, making 1172 bytes
    // with the 20 header bytes and the modulus.
    for (const Component& component : kPrivateComponents) {
      BignumPtr number = keyNumber(key, component.name);
      complete =
          complete && appendLittleEndian(out, number.get(), component.half ? (modulusLength + 1) / 2 : modulusLength);
    }
  }
  if (!complete) {
    // The buffer may already hold private numbers, so it is wiped before being dropped.
    cleanse(out);
    return {};
  }
  return out;
}

EvpPkeyPtr rsaKeyFromPrivateBlob(const BYTE* blob, std::size_t size) {
  if (blob == nullptr || size < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) return nullptr;
  BLOBHEADER header;
  RSAPUBKEY rsa;
  // The headers are copied out because the caller's bytes need not be aligned for these
  // structures.
  std::memcpy(&header, blob, sizeof(header));
  std::memcpy(&rsa, blob + sizeof(header), sizeof(rsa));
  if (header.bType != PRIVATEKEYBLOB || rsa.magic != kPrivateMagic || rsa.bitlen == 0) return nullptr;
  const std::size_t modulusLength = (rsa.bitlen + 7) / 8;
  const std::size_t halfLength = (modulusLength + 1) / 2;
  // The reader below does no bounds checks of its own and relies on this one. Extra bytes after
  // the numbers are ignored.
  if (size < sizeof(header) + sizeof(rsa) + modulusLength * 2 + halfLength * 5) return nullptr;

  const BYTE* cursor = blob + sizeof(header) + sizeof(rsa);
  // Each call moves the cursor on, so the calls must follow the blob's order: modulus first, then
  // the table.
  auto next = [&cursor](std::size_t length) {
    BignumPtr number(BN_lebin2bn(cursor, static_cast<int>(length), nullptr));
    cursor += length;
    return number;
  };
  BignumPtr modulus = next(modulusLength);
  BignumPtr exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), rsa.pubexp) != 1) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
  if (!builder || !modulus) return nullptr;
  // The builder keeps pointers to the pushed numbers until the parameters are built, so they must
  // stay alive until then.
  std::vector<BignumPtr> numbers;
  bool complete = OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) == 1 &&
                  OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1;
  for (const Component& component : kPrivateComponents) {
    numbers.push_back(next(component.half ? halfLength : modulusLength));
    complete =
        complete && numbers.back() && OSSL_PARAM_BLD_push_BN(builder.get(), component.name, numbers.back().get()) == 1;
  }
  if (!complete) return nullptr;
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder.get());
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (params != nullptr && context && EVP_PKEY_fromdata_init(context.get()) == 1) {
    // The result is not checked because a failure leaves the key null, which is what the caller
    // then gets.
    EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params);
  }
  OSSL_PARAM_free(params);
  return EvpPkeyPtr(key);
}

void cleanse(std::vector<BYTE>& bytes) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace win::sim
