#include "remote/hash_store.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

#include "platform/common/digest.h"
#include "remote/log_channels.h"
#include "remote/log_text.h"
#include "base/logging.h"

namespace Velun {

struct StreamDigests::Context {
  std::uint32_t kind;
  EVP_MD_CTX* context;
};

StreamDigests::StreamDigests(std::uint32_t kinds) {
  for (const auto& [kind, md] : {std::pair{hashTypeSha256, EVP_sha256()}, std::pair{hashTypeSha512, EVP_sha512()}}) {
    if (!testFlags(kinds, kind)) continue;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
      EVP_MD_CTX_free(context);
      throw std::runtime_error("Digest could not be started");
    }
    contexts_.push_back({kind, context});
  }
}

StreamDigests::~StreamDigests() {
  for (auto& entry : contexts_) EVP_MD_CTX_free(entry.context);
}

void StreamDigests::update(std::string_view bytes) {
  for (auto& entry : contexts_) {
    if (EVP_DigestUpdate(entry.context, bytes.data(), bytes.size()) != 1) throw std::runtime_error("Digest failed");
  }
}

std::map<std::uint32_t, std::string> StreamDigests::finish() {
  std::map<std::uint32_t, std::string> digests;
  for (auto& entry : contexts_) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(entry.context, value, &size) != 1) throw std::runtime_error("Digest failed");
    digests[entry.kind] = toHex(value, size);
  }
  return digests;
}

void HashStore::update() {
  VELUN_LOG(HASH_STORE_CHANNEL, debug) << "Updating...";
  std::map<std::string, HashRecord> byDigest;
  std::multimap<std::string, std::string> byName;
  for (const std::string& name : store_->list()) {
    StreamDigests digests(kinds_);
    store_->readInto(name, [&digests](std::string_view bytes) { digests.update(bytes); });
    VELUN_LOG(HASH_STORE_CHANNEL, trace) << "Path: " << quotedText(name);
    for (const auto& [kind, digest] : digests.finish()) {
      VELUN_LOG(HASH_STORE_CHANNEL, trace) << (kind == hashTypeSha256 ? "\tSHA256: " : "\tSHA512: ") << digest;
      if (byDigest.emplace(digest, HashRecord{digest, kind, name}).second) byName.emplace(name, digest);
    }
  }
  byDigest_ = std::move(byDigest);
  digestsByName_ = std::move(byName);
}

std::map<std::uint32_t, std::string> HashStore::getDigests(const std::string& name) const {
  std::map<std::uint32_t, std::string> digests;
  const auto [begin, end] = digestsByName_.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    const HashRecord& record = byDigest_.at(it->second);
    digests.emplace(record.kind, record.digest);
  }
  return digests;
}

std::string HashStore::getName(const std::string& digest) const {
  const auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) throw std::runtime_error("Hash Not Found");
  return it->second.name;
}

}  // namespace Velun
