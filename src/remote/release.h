// A release offered for upgrade: product, version, the digests of its metadata file and of its
// installer (the payload), and what the manifest found of it in the update store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "remote/release_signature.h"
#include "platform/common/version.h"

namespace Velun {

class Release {
 public:
  using Digests = std::map<std::uint32_t, std::string>;

  // From the release part of a console reply ("version", "staticName", "metaHash": a list of
  // objects mapping "SHA256"/"SHA512" to digests). Property-tree errors and the version's parse
  // error reach the caller.
  void fromTree(const boost::property_tree::ptree& tree);

  // A release from the text of a metadata file, after its signature was checked. Throws
  // std::runtime_error for a bad signature, a malformed file, a missing key, content after the
  // code line, or an executable name that is not a plain file name.
  static std::shared_ptr<Release> fromMetaFile(const std::string& text, const ReleaseVerification& verification);

  // The static name followed directly by the version text.
  std::string getUniqueIdentifier() const { return staticName + version.toString(); }
  std::string toString() const;

  std::string productName;
  std::string staticName;
  Version version;
  bool payLoadValid = false;
  std::string statusMessage;
  std::string buildDate;
  std::string executableName;
  Digests metaHash;
  Digests payLoadHash;
  std::string metaFileName;
  std::string payLoadPath;
};

// Whether the name can only name a file in the directory it is joined to: not empty, not "." or
// "..", no separator, drive colon, control character or character Windows refuses in names, no
// trailing dot or blank, at most 255 bytes.
bool isPlainFileName(const std::string& name);

}  // namespace Velun
