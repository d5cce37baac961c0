// The update store, its digests, the signature of release metadata and the manifest that matches
// releases with their installers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "../support/peer_helpers.h"
#include "../support/sim_host.h"
#include <boost/algorithm/string/case_conv.hpp>

#include "platform/common/digest.h"
#include "release_signer.h"
#include "remote/file_system_store.h"
#include "remote/hash_store.h"
#include "remote/manifest.h"
#include "remote/release.h"
#include "win/file_system.h"

namespace Velun {
namespace {

namespace fs = std::filesystem;
using test::ReleaseSigner;
using test::TEST_RELEASE_SALT;

// Pairs the shared signer's public key with the salt that sign() uses by default; a text signed
// with another key or salt does not verify against it.
ReleaseVerification verification() { return {test::releaseSigner().publicKeyPem(), TEST_RELEASE_SALT}; }

// The body ends in a line break because sign() appends its code line directly to it. Both digests
// are taken from the payload, so the release matches only a file with exactly those bytes.
std::string metadataBody(const std::string& payload, const std::string& executable = "Setup.exe",
                         const std::string& version = "5.9.0") {
  return "PRODUCT_NAME=Velun Agent\nPRODUCT_NAME_STATIC=kv-agent\nEXECUTABLE_NAME=" + executable + "\nVERSION=" + version +
         "\nBUILD_DATE=2026-12-01\nSHA256=" + sha256Hex(payload) + "\nSHA512=" + sha512Hex(payload) + "\n";
}

// Turns a call into comparable text: the exception's message, or "(no error)" when nothing is
// thrown.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

class UpdateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    // Removed and not made again, so each test starts without the directory and put() creates what
    // it needs.
    fs::remove_all(native("C:\\upd"));
  }
  static fs::path native(const std::string& path) { return win::toNativePath(path); }
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(native(path).parent_path());
    test::writeFile(native(path), content);
  }
};

TEST_F(UpdateStoreTest, NamesJoinTheRootWithOneSeparator) {
  const struct {
    const char* root;
    const char* name;
    const char* full;
  } cases[] = {
      {"C:\\upd", "a/b.txt", "C:\\upd\\a\\b.txt"},
      {"C:\\upd", "\\a.txt", "C:\\upd\\a.txt"},
      {"C:\\upd\\", "\\a.txt", "C:\\upd\\a.txt"},
      {"C:\\upd\\", "a.txt", "C:\\upd\\a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileSystemStore(c.root).fullPath(c.name), c.full) << c.root << " " << c.name;
}

TEST_F(UpdateStoreTest, FileOperations) {
  // The root does not exist at this point: a missing directory lists as empty and is no error.
  EXPECT_TRUE(FileSystemStore("C:\\upd").list().empty());
  put("C:\\upd\\sub\\file.bin", "content");
  fs::create_directories(native("C:\\upd\\dir"));
  // Of the three entries made here only the regular file may be listed; the empty directory and
  // the link to that file are left out.
  fs::create_symlink(native("C:\\upd\\sub\\file.bin"), native("C:\\upd\\link.bin"));
  // A trailing separator on the root must not shift where the relative names begin.
  for (const char* root : {"C:\\upd", "C:\\upd\\"}) {
    FileSystemStore store(root);
    EXPECT_EQ(store.list(), std::vector<std::string>{"sub\\file.bin"}) << root;
  }
  FileSystemStore store("C:\\upd");
  EXPECT_TRUE(store.exists("sub/file.bin"));
  EXPECT_FALSE(store.exists("dir"));
  EXPECT_FALSE(store.exists("x.txt"));
  EXPECT_EQ(store.read("sub\\file.bin"), "content");
  EXPECT_EQ(messageOf([&] { store.read("x.txt"); }), "Path Does Not exist: x.txt");
  // A directory does not count as existing for exists(), yet read() reports it differently from a
  // missing name: the path is there but cannot be opened as a file.
  EXPECT_EQ(messageOf([&] { store.read("dir"); }), "Error opening file store.");
  EXPECT_EQ(messageOf([&] { store.remove("x.txt"); }), "File does not exist: C:\\upd\\x.txt");
  store.write("new.txt", "one");
  store.write("new.txt", "two");
  EXPECT_EQ(store.read("new.txt"), "two");
  struct stat status {};
  ASSERT_EQ(::stat(native("C:\\upd\\new.txt").c_str(), &status), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  store.remove("new.txt");
  EXPECT_FALSE(store.exists("new.txt"));
}

TEST_F(UpdateStoreTest, HashStoreKnowsBothDigestsAndTheFirstOfEqualFiles) {
  put("C:\\upd\\a.bin", "same");
  put("C:\\upd\\b.bin", "same");
  put("C:\\upd\\c.bin", "other");
  FileSystemStore files("C:\\upd");
  HashStore hashes(files);
  hashes.update();
  // Equal content has equal digests, so one name has to answer for both files. The expected name
  // is taken from list(), which ties the choice to the listing order.
  const auto first = files.list().front();
  EXPECT_EQ(hashes.getName(sha512Hex("same")), first);
  EXPECT_EQ(hashes.getName(sha256Hex("same")), first);
  EXPECT_EQ(hashes.getDigests("c.bin"),
            (std::map<std::uint32_t, std::string>{{hashTypeSha256, sha256Hex("other")}, {hashTypeSha512, sha512Hex("other")}}));
  fs::remove(native("C:\\upd\\c.bin"));
  // Digests are held from the last update(), so deleting the file does not remove its entry.
  EXPECT_TRUE(hashes.hasDigest(sha512Hex("other")));
  EXPECT_EQ(messageOf([&] { hashes.getName("00"); }), "Hash Not Found");
}

TEST_F(UpdateStoreTest, MetadataSignature) {
  const std::string body = metadataBody("payload");
  const std::string signedText = test::releaseSigner().sign(body);
  ReleaseSigner stranger;
  std::string crlf;
  // The line ends are changed after signing, so this text is accepted only if the check works on
  // the text as it was with plain line feeds.
  for (const char c : signedText) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"signed", signedText, ""},
      {"CRLF line ends", crlf, ""},
      {"blank lines after the code line", signedText + "\n \t\n", ""},
      {"text changed after signing", "PRODUCT_NAME=Other\n" + signedText.substr(signedText.find('\n') + 1),
       "Verification Code does not match - Corrupt or invalid file"},
      {"another key", stranger.sign(body), "Failed to verify input:"},
      {"content after the code line", signedText + "EXTRA=1\n", "content after its Verification-Code line"},
      // The one code is the signature; a line after it is unsigned text, however it is named.
      {"a second code line", signedText + "Verification-Code-SHA256=" + stranger.sha1Code(body) + "\n",
       "content after its Verification-Code line"},
      {"no code", body, "No such node"},
      {"code not base64", body + "Verification-Code=***\n", "invalid"},
  };
  // Every string contains the empty string, so a search could not fail for the accepted cases;
  // they are compared with "(no error)" instead.
  for (const auto& c : cases) {
    const std::string error = messageOf([&] { Release::fromMetaFile(c.text, verification()); });
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "(no error)") << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
  const auto release = Release::fromMetaFile(signedText, verification());
  // The metadata says "kv-agent"; the static name is turned to capitals on reading, which matters
  // for every later lookup.
  EXPECT_EQ(release->staticName, "KV-AGENT");
  EXPECT_EQ(release->version, Version("5.9.0"));
  EXPECT_EQ(release->payLoadHash.size(), 2u);
}

TEST_F(UpdateStoreTest, ExecutableNameMustBeAPlainFileName) {
  for (const char* name : {"..\\evil.exe", "../evil.exe", "C:evil.exe", "\\\\host\\share\\x.exe", "..", "a.exe.", ""}) {
    EXPECT_FALSE(isPlainFileName(name)) << name;
    // The empty name is checked with isPlainFileName alone and not through signed metadata.
    if (std::string(name).empty()) continue;
    // The metadata carries a valid signature, so the refusal can come only from the name and not
    // from the verification.
    EXPECT_NE(messageOf([&] { Release::fromMetaFile(test::releaseSigner().sign(metadataBody("p", name)), verification()); })
                  .find("not a plain file name"),
              std::string::npos)
        << name;
  }
  EXPECT_TRUE(isPlainFileName("VelunSetup-5.9.0.exe"));
}

TEST_F(UpdateStoreTest, ManifestFindsVerifiedReleasesAndTheirInstallers) {
  put("C:\\upd\\Setup.exe", "installer");
  put("C:\\upd\\Other.exe", "other installer");
  // Both digests listed and the installer intact: valid (both kinds are computed).
  put("C:\\upd\\Setup-Meta.txt", test::releaseSigner().sign(metadataBody("installer")));
  // Each digest belongs to a file in the store, but to different ones: SHA256 leads to Setup.exe
  // and SHA512 to Other.exe. Finding both is therefore not enough; they must agree on one file.
  const auto mixed = "PRODUCT_NAME=M\nPRODUCT_NAME_STATIC=mixed\nEXECUTABLE_NAME=Setup.exe\nVERSION=1.0\nBUILD_DATE=x\nSHA256=" +
                     sha256Hex("installer") + "\nSHA512=" + sha512Hex("other installer") + "\n";
  put("C:\\upd\\Mixed-Meta.txt", test::releaseSigner().sign(mixed));
  // The right digest written in capitals: the lookup compares the text exactly, so this release
  // ends up without an installer.
  const auto upper = "PRODUCT_NAME=U\nPRODUCT_NAME_STATIC=upper\nEXECUTABLE_NAME=Setup.exe\nVERSION=1.0\nBUILD_DATE=x\nSHA512=" +
                     boost::algorithm::to_upper_copy(sha512Hex("installer")) + "\n";
  put("C:\\upd\\Upper-Meta.txt", test::releaseSigner().sign(upper));
  // Correctly signed, but the suffix is in capitals, so the file is not taken as metadata and
  // version 7.0 stays unknown.
  put("C:\\upd\\Ignored-Meta.TXT", test::releaseSigner().sign(metadataBody("installer", "Setup.exe", "7.0")));
  // The temporary signer has a key pair of its own, so this signature fails against the shared key
  // and version 8.0 never becomes a release.
  put("C:\\upd\\Forged-Meta.txt", ReleaseSigner().sign(metadataBody("installer", "Setup.exe", "8.0")));
  FileSystemStore files("C:\\upd");
  HashStore hashes(files);
  Manifest manifest(hashes, verification());
  // The test does not call hashes.update() itself, so the digests must be gathered by the
  // manifest.
  manifest.refresh();
  // "5.9" finds the release listed as "5.9.0": a part left out of a version counts as zero.
  const auto release = manifest.findRelease("KV-AGENT", Version("5.9"));
  EXPECT_TRUE(release->payLoadValid) << release->statusMessage;
  EXPECT_EQ(release->payLoadPath, "Setup.exe");
  EXPECT_EQ(release->metaHash.size(), 2u);
  // A release with verified metadata but an unusable installer is still found; its status message
  // carries the reason.
  EXPECT_EQ(manifest.findRelease("MIXED", Version("1.0"))->statusMessage, "Hash inconsistency for binary for release");
  EXPECT_EQ(manifest.findRelease("UPPER", Version("1.0"))->statusMessage, "Executable not found for release");
  // The name is stored in capitals and the lookup does not convert its argument, so the spelling
  // used in the metadata finds nothing.
  EXPECT_EQ(messageOf([&] { manifest.findRelease("kv-agent", Version("5.9.0")); }), "Release Not Found");
  EXPECT_EQ(messageOf([&] { manifest.findRelease("KV-AGENT", Version("7.0")); }), "Release Not Found");
  EXPECT_EQ(messageOf([&] { manifest.findRelease("KV-AGENT", Version("8.0")); }), "Release Not Found");
}

}  // namespace
}  // namespace Velun
