#include "fim/file_checksum.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "platform/common/digest.h"
#include "platform/common/text_conversion.h"
#include "win/error.h"
#include "win/file.h"
#include "win/file_io.h"
#include "win/handle.h"

namespace FIM {

namespace {

// Large reads keep the calls per file few; the buffer is reused for every file of a scan.
constexpr std::size_t kChecksumBufferSize = 256 * 1024;

}  // namespace

// The algorithm is fetched once: fetching it for every file costs more than hashing a small one.
struct FileChecksum::Digest {
  Digest() : context(EVP_MD_CTX_new()), sha512(EVP_MD_fetch(nullptr, "SHA512", nullptr)) {
    if (context == nullptr || sha512 == nullptr) {
      EVP_MD_CTX_free(context);
      EVP_MD_free(sha512);
      throw std::runtime_error("Failed to create the digest context");
    }
  }
  ~Digest() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(sha512);
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  EVP_MD_CTX* context;
  EVP_MD* sha512;
};

FileChecksum::FileChecksum() : digest_(std::make_unique<Digest>()), buffer_(kChecksumBufferSize) {}

FileChecksum::~FileChecksum() = default;

std::optional<std::string> FileChecksum::compute(const std::string& path, std::uint32_t& error) {
  error = 0;
  const std::u16string wide = Velun::toWide(path);
  win::UniqueHandle file(win::CreateFileW(wide.c_str(), win::GENERIC_READ,
                                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    error = win::GetLastError();
    return std::nullopt;
  }
  return compute(file.get(), error);
}

std::optional<std::string> FileChecksum::compute(win::HANDLE file, std::uint32_t& error) {
  error = 0;
  EVP_MD_CTX* context = digest_->context;
  if (EVP_DigestInit_ex(context, digest_->sha512, nullptr) != 1) {
    error = win::ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  for (;;) {
    win::DWORD read = 0;
    if (!win::ReadFile(file, buffer_.data(), static_cast<win::DWORD>(buffer_.size()), &read, nullptr)) {
      error = win::GetLastError();
      return std::nullopt;
    }
    if (read == 0) break;
    EVP_DigestUpdate(context, buffer_.data(), read);
    // A synchronous read of a file comes back short only at its end: asking once more, only to
    // be told so, would cost every small file a second read.
    if (read < buffer_.size()) break;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, value, &length) != 1) {
    error = win::ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  return Velun::toHex(value, length);
}

std::optional<std::string> fileChecksum(const std::string& path, std::uint32_t& error) {
  FileChecksum checksum;
  return checksum.compute(path, error);
}

}  // namespace FIM
