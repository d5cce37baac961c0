#include "remote/manifest.h"

#include <stdexcept>

#include "remote/log_channels.h"
#include "remote/log_text.h"
#include "base/logging.h"

namespace Velun {

namespace {

bool isMetadataName(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
}

}  // namespace

void Manifest::refresh() {
  VELUN_LOG(MANIFEST_CHANNEL, trace) << "Refreshing manifest";
  std::vector<std::shared_ptr<Release>> collected;
  try {
    update();
    for (const std::string& name : list()) {
      if (!isMetadataName(name)) continue;
      try {
        VELUN_LOG(MANIFEST_CHANNEL, trace) << "Metafile: " << quotedText(name);
        auto release = Release::fromMetaFile(read(name), verification_);
        release->metaFileName = name;
        release->metaHash = getDigests(name);
        verifyPayload(*release);
        VELUN_LOG(MANIFEST_CHANNEL, trace) << release->toString();
        collected.push_back(std::move(release));
      } catch (const std::runtime_error& error) {
        VELUN_LOG(MANIFEST_CHANNEL, warning) << "Error/invalid metafile, ignoring: " << quotedText(name) << ": " << error.what();
      }
    }
  } catch (const std::runtime_error& error) {
    VELUN_LOG(MANIFEST_CHANNEL, warning) << "Failed to update manifest: " << error.what();
  }
  std::lock_guard lock(mutex_);
  releases_ = std::move(collected);
}

std::shared_ptr<Release> Manifest::findRelease(const std::string& staticName, const Version& version) {
  std::lock_guard lock(mutex_);
  for (const auto& release : releases_) {
    if (release->staticName == staticName && release->version == version) return release;
  }
  throw std::runtime_error("Release Not Found");
}

void Manifest::verifyPayload(Release& release) {
  if (release.payLoadHash.empty()) {
    release.payLoadValid = false;
    release.statusMessage = "No hash found for payload verification";
    return;
  }
  std::string found;
  std::size_t matched = 0;
  for (const auto& [kind, digest] : release.payLoadHash) {
    if (!hasDigest(digest)) continue;
    const std::string name = getName(digest);
    if (found.empty()) {
      found = name;
    } else if (name != found) {
      release.payLoadValid = false;
      release.statusMessage = "Hash inconsistency for binary for release";
      return;
    }
    ++matched;
  }
  if (matched != release.payLoadHash.size()) {
    release.payLoadValid = false;
    release.statusMessage = matched > 0 ? "Hash verification of payLoad failed" : "Executable not found for release";
    return;
  }
  release.payLoadValid = true;
  release.payLoadPath = found;
}

}  // namespace Velun
