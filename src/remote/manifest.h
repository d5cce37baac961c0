// The releases present in the update store: every metadata file in it whose signature holds,
// with the installer found by the digests the metadata states.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/hash_store.h"
#include "remote/release.h"

namespace Velun {

class Manifest : public HashStore {
 public:
  Manifest(const HashStore& store, ReleaseVerification verification)
      : HashStore(store), verification_(std::move(verification)) {}

  // Reads and checks every metadata file (".txt") of the store afresh; a file that fails is
  // logged and skipped.
  void refresh();
  // The first release of that static name (exact) and version; throws std::runtime_error
  // "Release Not Found".
  std::shared_ptr<Release> findRelease(const std::string& staticName, const Version& version);
  // Finds the payload by every digest the release lists; all must name the same file.
  void verifyPayload(Release& release);

 private:
  ReleaseVerification verification_;
  std::vector<std::shared_ptr<Release>> releases_;
  std::mutex mutex_;
};

}  // namespace Velun
