/*
 * Checks how file identities, made of device, inode, generation and birth time, are compared. The
 * first test feeds hand-made identities to sameFileAs; the second takes them from real descriptors
 * and recreates a file until its inode number comes round again. That second check depends on the
 * file system, so it is skipped when no number is reused.
 */
#include "win/sim/files/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../support/sim_host.h"

namespace win::sim {
namespace {

// Empty when the open fails. The identity is a set of plain values, so it outlives the descriptor
// closed here.
std::optional<FileIdentity> identityOfPath(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto identity = fileIdentity(fd);
  ::close(fd);
  return identity;
}

TEST(FileIdentityTest, PartsEitherSideLacksAreNotCompared) {
  // A missing part is passed over, but the others still count: without one birth time, generations
  // 7 and 8 still differ.
  const struct {
    const char* what;
    FileIdentity a;
    FileIdentity b;
    bool same;
  } cases[] = {
      {"all equal", {1, 2, 7, 100}, {1, 2, 7, 100}, true},
      {"other device", {1, 2, 7, 100}, {3, 2, 7, 100}, false},
      {"other inode", {1, 2, 7, 100}, {1, 3, 7, 100}, false},
      {"other generation", {1, 2, 7, 100}, {1, 2, 8, 100}, false},
      {"other birth", {1, 2, 7, 100}, {1, 2, 7, 101}, false},
      {"one side without generation", {1, 2, std::nullopt, 100}, {1, 2, 7, 100}, true},
      {"one side without birth, other generation", {1, 2, 7, std::nullopt}, {1, 2, 8, 100}, false},
      {"neither has more than the inode", {1, 2, std::nullopt, std::nullopt}, {1, 2, std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, c.a.sameFileAs(c.b)) << c.what;
    // Asked both ways round, since the answer must not depend on which side lacks a part.
    EXPECT_EQ(c.same, c.b.sameFileAs(c.a)) << c.what;
  }
}

// A file made right after another was removed usually gets its inode number; it is still told
// apart, and a descriptor opened only for its path gives the same identity as a readable one.
TEST(FileIdentityTest, TellsAFileOnAReusedInodeFromTheRemovedOne) {
  const std::filesystem::path dir = Velun::test::simHostRoot() / "FileIdentityTest";
  // A failed ASSERT returns before the cleanup at the end, so an earlier run may have left files
  // here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "file.txt";
  std::ofstream(file) << "x";
  const auto readable = identityOfPath(file, O_RDONLY);
  const auto pathOnly = identityOfPath(file, O_PATH);
  ASSERT_TRUE(readable && pathOnly);
  EXPECT_TRUE(readable->sameFileAs(*pathOnly));
  EXPECT_EQ(readable->generation, pathOnly->generation);
  EXPECT_TRUE(readable->generation || readable->birth) << "the file system keeps neither generation nor birth time";

  bool reused = false;
  auto old = readable;
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    std::filesystem::remove(file);
    std::ofstream(file) << "y";
    const auto made = identityOfPath(file, O_PATH);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->sameFileAs(*old)) << "attempt " << attempt;
    // Only a reused device and inode pair puts the later parts to the test; with a new inode the
    // check above passes anyway.
    reused = made->device == old->device && made->inode == old->inode;
    old = made;
  }
  // Cleanup comes first because GTEST_SKIP returns from the test.
  std::filesystem::remove_all(dir);
  if (!reused) GTEST_SKIP() << "the file system gave no inode number again in 50 attempts";
}

}  // namespace
}  // namespace win::sim
