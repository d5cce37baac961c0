// A store that knows the digest of every file in the store it wraps, so that a file can be found
// by the digest of its content. The digests reflect the wrapped store as of the last update.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/common/hash_types.h"
#include "remote/store.h"

namespace Velun {

struct HashRecord {
  std::string digest;  // lower-case hexadecimal
  std::uint32_t kind = 0;  // hashTypeSha256 or hashTypeSha512
  std::string name;
};

class HashStore : public Store {
 public:
  // Both kinds a release may list are computed: SHA-256 and SHA-512.
  static constexpr std::uint32_t ALL_KINDS = hashTypeSha256 | hashTypeSha512;

  // The wrapped store is not owned and outlives this store and every copy of it.
  explicit HashStore(Store& store, std::uint32_t kinds = ALL_KINDS) : store_(&store), kinds_(kinds) {}

  bool exists(const std::string& name) override { return store_->exists(name); }
  std::string read(const std::string& name) override { return store_->read(name); }
  std::vector<std::string> list() override { return store_->list(); }
  void remove(const std::string& name) override { store_->remove(name); }
  std::string pathOf(const std::string& name) override { return store_->pathOf(name); }
  void readInto(const std::string& name, const Sink& sink) override { store_->readInto(name, sink); }

  // Recomputes every record, reading each file once in pieces. A read failure leaves the
  // records as they were and passes the error on.
  void update();
  bool hasDigest(const std::string& digest) const { return byDigest_.count(digest) != 0; }
  // Kind to digest of the name's records; empty when it has none.
  std::map<std::uint32_t, std::string> getDigests(const std::string& name) const;
  // Throws std::runtime_error "Hash Not Found".
  std::string getName(const std::string& digest) const;

 private:
  Store* store_;
  std::uint32_t kinds_;
  // Unique by digest text: of two identical files only the first listed has a record.
  std::map<std::string, HashRecord> byDigest_;
  std::multimap<std::string, std::string> digestsByName_;
};

// The digests of a byte stream, fed piece after piece.
class StreamDigests {
 public:
  explicit StreamDigests(std::uint32_t kinds);
  ~StreamDigests();
  StreamDigests(const StreamDigests&) = delete;
  StreamDigests& operator=(const StreamDigests&) = delete;
  void update(std::string_view bytes);
  // Kind to lower-case hexadecimal digest.
  std::map<std::uint32_t, std::string> finish();

 private:
  struct Context;
  std::vector<Context> contexts_;
};

}  // namespace Velun
