#include "platform/pem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "base/logging.h"

namespace Velun {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Writes the object into a memory buffer and returns the buffer's text; the messages name the
// function that logs them.
template <typename Write>
std::string writePem(Write write, const char* prefix, const char* writeFailed, bool secret) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  ERR_clear_error();
  if (!bio || write(bio.get()) != 1) {
    VELUN_LOG("Cert", error) << prefix << writeFailed << ERR_get_error();
    return {};
  }
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio.get(), &memory);
  const unsigned long code = ERR_get_error();
  if (memory == nullptr || memory->data == nullptr || memory->length == 0) {
    VELUN_LOG("Cert", error) << prefix << "BIO_get_mem_ptr failed, error " << code;
    return {};
  }
  std::string text(memory->data, memory->length);
  if (secret) OPENSSL_cleanse(memory->data, memory->length);
  return text;
}

}  // namespace

std::string convertRSAtoPEM(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    VELUN_LOG("Cert", error) << "convertRSAtoPEM : provided RSA is invalid";
    return {};
  }
  return writePem(
      [key](BIO* bio) { return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr); },
      "convertRSAtoPEM : ", "Failed to convert RSA* to PEM: ", true);
}

std::string convertX509toPEM(X509* certificate) {
  if (certificate == nullptr) return {};
  return writePem([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }, "",
                  "Failed to convert X509 to PEM: ", false);
}

bool isCurrentlyValid(const X509* certificate, std::time_t now) {
  if (certificate == nullptr) return false;
  ASN1_TIME* current = ASN1_TIME_set(nullptr, now);
  // ASN1_TIME_diff gives to - from as days and seconds of the same sign.
  int startDays = 0, startSeconds = 0, endDays = 0, endSeconds = 0;
  const bool compared = current != nullptr &&
                        ASN1_TIME_diff(&startDays, &startSeconds, current, X509_get0_notBefore(certificate)) == 1 &&
                        ASN1_TIME_diff(&endDays, &endSeconds, current, X509_get0_notAfter(certificate)) == 1;
  ASN1_TIME_free(current);
  const bool started = startDays <= 0 && startSeconds <= 0;
  const bool notEnded = endDays > 0 || endSeconds > 0;
  return compared && started && notEnded;
}

bool isCurrentlyValid(const X509* certificate) {
  // The clock the host stamps a new certificate's start with. time() reads a coarser one, which in
  // the first milliseconds of a second may still give the second before: a certificate made then
  // was listed as not yet valid.
  return isCurrentlyValid(certificate, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::string getIssuerName(const X509* certificate) {
  if (certificate == nullptr) return {};
  char buffer[256] = {};
  X509_NAME_oneline(X509_get_issuer_name(certificate), buffer, sizeof(buffer));
  std::string issuer(buffer);
  if (issuer.rfind("/CN=", 0) == 0) issuer.erase(0, 4);
  return issuer;
}

std::string getPublicKeyHex(const X509* certificate) {
  if (certificate == nullptr) return {};
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return {};
  const char* component = nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      component = OSSL_PKEY_PARAM_RSA_N;
      break;
    case EVP_PKEY_DSA:
      component = OSSL_PKEY_PARAM_PUB_KEY;
      break;
    default:
      return {};
  }
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, component, &number) != 1 || number == nullptr) return {};
  char* hex = BN_bn2hex(number);
  BN_free(number);
  if (hex == nullptr) return {};
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

}  // namespace Velun
