/*
 * Builds a release either from the tree of a console reply or from the text of a signed metadata
 * file, and renders one as text. For a metadata file the text is parsed first, because the
 * signature code is itself one of the INI keys. Its values are copied into a release only after
 * verifySignedText has returned, and that order must stay. Failures leave as exceptions, so a
 * caller of fromMetaFile never receives a half-filled release.
 */
#include "remote/release.h"

#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "constants/release_constants.h"
#include "platform/common/hash_types.h"
#include "remote/log_text.h"
#include "settings/store/ini_parser.h"

namespace Velun {

namespace pt = boost::property_tree;

bool isPlainFileName(const std::string& name) {
  // The test for an empty name must come first: back() on the next line is undefined for an empty
  // string.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fail
  // the test against 0x20.
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

void Release::fromTree(const pt::ptree& tree) {
  version = Version(tree.get<std::string>("version"));
  staticName = tree.get<std::string>("staticName");
  // A property tree holds a JSON array as children with empty keys, so only the second half of
  // each element matters.
  for (const auto& element : tree.get_child("metaHash")) {
    for (const auto& [name, value] : element.second) {
      // Unknown hash names are skipped. emplace keeps the digest already present, so the first of
      // two entries of the same kind wins.
      if (const auto kind = hashTypeNames().code(name)) metaHash.emplace(*kind, value.data());
    }
  }
}

std::shared_ptr<Release> Release::fromMetaFile(const std::string& text, const ReleaseVerification& verification) {
  try {
    pt::ptree tree;
    std::istringstream in(text);
    Velun::read_ini(in, tree);
    const PublicKey key(verification.publicKeyPem);
    const auto [signedPart, code] = splitSignedText(text, &tree, TEXT_VERIFICATION_CODE);
    verifySignedText(signedPart, code, key, verification.salt);
    auto release = std::make_shared<Release>();
    release->productName = tree.get<std::string>("PRODUCT_NAME");
    release->staticName = tree.get<std::string>("PRODUCT_NAME_STATIC");
    const std::locale locale;
    for (char& c : release->staticName) c = std::toupper(c, locale);
    release->executableName = tree.get<std::string>("EXECUTABLE_NAME");
    if (!isPlainFileName(release->executableName)) {
      throw std::runtime_error("EXECUTABLE_NAME is not a plain file name");
    }
    release->version = Version(tree.get<std::string>("VERSION"));
    release->buildDate = tree.get<std::string>("BUILD_DATE");
    for (const auto& [kind, name] : hashTypeNames()) {
      // A digest missing from the file is no error; its kind is simply left out of payLoadHash.
      if (const auto digest = tree.get_optional<std::string>(pt::ptree::path_type(std::string(name), '.'))) {
        release->payLoadHash[kind] = *digest;
      }
    }
    return release;
  } catch (const pt::ptree_error& error) {
    throw std::runtime_error(error.what());
  }
}

std::string Release::toString() const {
  std::ostringstream out;
  out << "Product Name:" << productName << "\n"
      << "Static Name:" << staticName << "\n"
      << "PayLoad Valid: " << (payLoadValid ? 1 : 0) << "\n"
      << "PayLoad Path: " << quotedText(payLoadPath) << "\n"
      << "Status Msg:" << statusMessage << "\n"
      << "Version: " << version.toString() << "\n"
      << "Orig ExecName: " << executableName << "\n"
      << "Unique Identifier: " << getUniqueIdentifier() << "\n"
      << "BuildDate: " << buildDate << "\n"
      << "metaHash: \n";
  // The map is ordered by the numeric hash kind, so the digests print in a fixed order, though
  // without their kind.
  for (const auto& [kind, digest] : metaHash) out << "\t" << digest << "\n";
  out << "payLoadHash: \n";
  for (const auto& [kind, digest] : payLoadHash) out << "\t" << digest << "\n";
  return out.str();
}

}  // namespace Velun
