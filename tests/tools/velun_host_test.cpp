// velun-host run as its own process next to this one, both on this test's host root.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../support/child_process.h"
#include "host_tool.h"
#include "../support/peer_helpers.h"
#include "../support/sim_host.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/faults.h"
#include "win/sim/system/network_links.h"

// Inside namespace win, so the file can share a unity batch without a using-directive.
namespace win {
namespace {
using Velun::test::ProcessResult;
using Velun::test::hostTool;

// The same key in two spellings, with the root for the tool and relative to HKEY_LOCAL_MACHINE for
// the API. Change both together, or the two processes look at different keys.
const std::string kConfig = "HKLM\\SOFTWARE\\Kovarent\\AuditService\\Config";
const char16_t* const kConfigKey = u"SOFTWARE\\Kovarent\\AuditService\\Config";

// Returns 0 if the query fails, which looks like a stored 0; pass rc where the difference matters.
DWORD readDword(HKEY key, const char16_t* name, LSTATUS* rc = nullptr) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  if (rc != nullptr) *rc = status;
  return value;
}

// Resets the host before each test. The exact listings and the fault number 1 expected below
// depend on nothing being left over.
class VelunHostTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

// One handle stays open through the whole test while the tool changes, lists and finally deletes
// the key beneath it.
TEST_F(VelunHostTest, SharesTheRegistryWithARunningProcess) {
  // Also creates the key, which RegOpenKeyExW below would not do.
  ASSERT_EQ(0, hostTool({"reg", "set", kConfig, "CheckTime", "dword", "60"}).exitCode);
  UniqueHkey key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_ALL_ACCESS, key.put()));
  EXPECT_EQ(60u, readDword(key.get(), u"CheckTime"));

  // A change by the tool reaches this process's open handle at once, despite its cache.
  ASSERT_EQ(0, hostTool({"reg", "set", kConfig, "checktime", "dword", "0x78"}).exitCode);
  // 0x78 is 7 * 16 + 8 = 120. Value names ignore case, so "checktime" replaced the first value
  // instead of adding a second.
  EXPECT_EQ(120u, readDword(key.get(), u"CheckTime"));

  // And what this process writes, the tool reads while this process keeps the host open.
  const std::u16string text = u"Grüße";
  // The size of a REG_SZ is in bytes and counts the terminator: (5 + 1) * 2 = 12 for this text.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * 2)));
  const ProcessResult got = hostTool({"reg", "get", kConfig, "NAME"});
  EXPECT_EQ(0, got.exitCode) << got.err;
  EXPECT_EQ("Grüße\n", got.out);

  const ProcessResult listed = hostTool({"reg", "list", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent", "-r"});
  // The listing shows that the value kept the spelling it was created with, "CheckTime", although
  // the last write said "checktime", and that a dword given in hexadecimal is printed in decimal.
  EXPECT_EQ(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\AuditService]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\AuditService\\Config]\n"
      "CheckTime\tREG_DWORD\t120\n"
      "Name\tREG_SZ\tGrüße\n",
      listed.out);

  // Names the parent, so Config goes with it. The handle still open on Config must then answer
  // ERROR_KEY_DELETED, not a cached 120.
  ASSERT_EQ(0, hostTool({"reg", "delete", "HKLM\\SOFTWARE\\Kovarent\\AuditService"}).exitCode);
  LSTATUS rc = 0;
  readDword(key.get(), u"CheckTime", &rc);
  EXPECT_EQ(ERROR_KEY_DELETED, rc);
}

// Every hostTool call is a process of its own, so a value read back here must have been stored by
// the host, with its type, after its writer ended.
TEST_F(VelunHostTest, KeepsTheRegistryAcrossProcesses) {
  ASSERT_EQ(0, hostTool({"reg", "set", kConfig, "List", "multi_sz", "a", "b c"}).exitCode);
  ASSERT_EQ(0, hostTool({"reg", "set", kConfig, "Raw", "binary", "00ff10"}).exitCode);
  EXPECT_EQ("a\nb c\n", hostTool({"reg", "get", kConfig, "List"}).out);
  EXPECT_EQ("00ff10\n", hostTool({"reg", "get", kConfig, "Raw"}).out);
  // Nothing in this test writes this value; a reset host already has it.
  EXPECT_EQ("Windows Server 2022 Standard\n",
            hostTool({"reg", "get", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"}).out);
}

TEST_F(VelunHostTest, ProtectsKeysFromTheAgentButNotFromItself) {
  // Without a value name the command only creates the key.
  ASSERT_EQ(0, hostTool({"reg", "set", kConfig}).exitCode);
  ASSERT_EQ(0, hostTool({"reg", "protect", kConfig}).exitCode);
  UniqueHkey key;
  // The key exists, so the refusal comes from the protection, and already at the open that asks
  // for write access, not at a later write.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_WRITE, key.put()));
  // The tool can still write while the protection is on, which lets a test change a policy that
  // the agent itself may not touch.
  EXPECT_EQ(0, hostTool({"reg", "set", kConfig, "X", "sz", "policy"}).exitCode);
  EXPECT_EQ("read-only\n", hostTool({"reg", "protect", kConfig, "show"}).out);
  ASSERT_EQ(0, hostTool({"reg", "protect", kConfig, "off"}).exitCode);
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_WRITE, key.put()));
}

// Follows one fault through its life: with skip=1 and count=1 the first query succeeds, the second
// fails, the third succeeds again and the fault leaves the list.
TEST_F(VelunHostTest, InjectsFaultsIntoThisProcess) {
  ASSERT_EQ(0, hostTool({"reg", "set", kConfig, "CheckTime", "dword", "60"}).exitCode);
  UniqueHkey key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_ALL_ACCESS, key.put()));
  // The pattern is typed in lower case and with the short root, yet has to match the key opened as
  // SOFTWARE\Kovarent. The list below shows the root written out and the rest as typed.
  const ProcessResult added = hostTool({"fault", "add", "RegQueryValueExW", "--key", "hklm\\software\\kovarent\\*",
                                    "--error", "ERROR_ACCESS_DENIED", "--skip", "1"});
  ASSERT_EQ(0, added.exitCode) << added.err;
  // The tool prints the new fault's number, which is the first column of the list.
  EXPECT_EQ("1\n", added.out);
  EXPECT_EQ(
      "1\tRegQueryValueExW\tHKEY_LOCAL_MACHINE\\software\\kovarent\\*\terror 5 "
      "(ERROR_ACCESS_DENIED)\tcount=1\tskip=1\n",
      hostTool({"fault", "list"}).out);
  // This query must use up neither the skip nor the count, or the three calls below would see the
  // fault one call early.
  EXPECT_EQ(0, hostTool({"reg", "get", kConfig, "CheckTime"}).exitCode) << "the tool's own calls are left alone";

  LSTATUS rc = 0;
  readDword(key.get(), u"CheckTime", &rc);
  EXPECT_EQ(ERROR_SUCCESS, rc);
  readDword(key.get(), u"CheckTime", &rc);
  EXPECT_EQ(ERROR_ACCESS_DENIED, rc) << "the second call fails";
  EXPECT_EQ(60u, readDword(key.get(), u"CheckTime", &rc));
  EXPECT_EQ(ERROR_SUCCESS, rc) << "the fault is used up";
  EXPECT_EQ("", hostTool({"fault", "list"}).out);

  // 1016 is ERROR_REGISTRY_IO_FAILED given as a number. A count of 0 means no limit, so the fault
  // lasts until it is cleared. It is set on the W function but must also catch the RegSetValueExA
  // calls below.
  ASSERT_EQ(0, hostTool({"fault", "add", "RegSetValueExW", "--error", "1016", "--count", "0"}).exitCode);
  const DWORD one = 1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ERROR_REGISTRY_IO_FAILED,
              RegSetValueExA(key.get(), "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
  }
  EXPECT_EQ(0, hostTool({"fault", "clear"}).exitCode);
  // Asked in this process, to show that the tool's clear has arrived here too.
  EXPECT_FALSE(win::sim::faultsPending());
}

// A link set with the tool holds for a running process at once; a round trip of 0 removes it.
TEST_F(VelunHostTest, SetsTheNetworksLinksForARunningProcess) {
  ASSERT_EQ(0, hostTool({"net", "link", "127.0.0.1", "6514", "100"}).exitCode);
  ASSERT_EQ(0, hostTool({"net", "link", "::1", "514", "250"}).exitCode);
  EXPECT_EQ("127.0.0.1\t6514\t100\n::1\t514\t250\n", hostTool({"net", "links"}).out);
  // Read through the library in this process, not through the tool, so the links must have crossed
  // from one process to the other.
  const auto links = win::sim::networkLinks();
  ASSERT_EQ(2u, links.size());
  EXPECT_EQ(std::chrono::milliseconds(100), links[0].roundTrip);
  ASSERT_EQ(0, hostTool({"net", "link", "::1", "514", "0"}).exitCode);
  EXPECT_EQ("127.0.0.1\t6514\t100\n", hostTool({"net", "links"}).out);
  // 70000 is above the highest port, 65535, and counts as a usage error.
  EXPECT_EQ(2, hostTool({"net", "link", "127.0.0.1", "70000", "1"}).exitCode);
}

// The codes fall into three groups: 0 for help, 2 for a command line that cannot be understood and
// 1 for a well-formed command whose value, key or fault does not exist.
TEST_F(VelunHostTest, AnswersWithExitCodesAndHelp) {
  // 4294967296 is 2^32, one more than a dword can hold, so it must be refused and not wrap to 0.
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"--help"}, 0},
      {{"reg", "--help"}, 0},
      {{}, 2},
      {{"nonsense"}, 2},
      {{"reg", "get", "HKXX\\SOFTWARE", "x"}, 2},
      {{"reg", "set", kConfig, "X", "dword", "4294967296"}, 2},
      {{"reg", "set", kConfig, "X", "float", "1"}, 2},
      {{"fault", "add", "RegOpenKeyExW"}, 2},
      {{"reg", "get", kConfig, "Missing"}, 1},
      {{"reg", "delete", "HKLM\\SOFTWARE\\Missing"}, 1},
      {{"fault", "clear", "99"}, 1},
  };
  for (const auto& c : cases) {
    const ProcessResult r = hostTool(c.args);
    EXPECT_EQ(c.exitCode, r.exitCode) << (c.args.empty() ? "(none)"
                                                         : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""))
                                      << "\n"
                                      << r.err;
  }
}

TEST_F(VelunHostTest, PrintsTheDriveMap) {
  const ProcessResult r = hostTool({"drive", "map"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("C:\t" + (Velun::test::simHostRoot() / "drive_c").string() + "\nZ:\t/\n", r.out);
}

// Six tool processes and this one write to the same key at once; each write must succeed and none
// may be lost.
TEST_F(VelunHostTest, SeveralProcessesWriteAtOnce) {
  std::vector<std::future<ProcessResult>> writers;
  for (int i = 0; i < 6; ++i) {
    writers.push_back(std::async(std::launch::async, [i] {
      return hostTool({"reg", "set", kConfig, "Writer" + std::to_string(i), "dword", std::to_string(i)});
    }));
  }
  UniqueHkey key;
  // Creates the key if needed, as it is open whether any of the writers has made it yet.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           key.put(), nullptr));
  for (DWORD i = 0; i < 200; ++i) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Mine", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4));
  }
  // get waits for each writer to end, so the values are read back only when all of them are
  // written.
  for (auto& w : writers) {
    const ProcessResult r = w.get();
    EXPECT_EQ(0, r.exitCode) << r.err;
  }
  for (int i = 0; i < 6; ++i) {
    // Builds the digit from a single character, so this holds only for fewer than ten writers.
    const std::u16string name = u"Writer" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(static_cast<DWORD>(i), readDword(key.get(), name.c_str()));
  }
  // The loop's last value: 200 writes count from 0 to 199.
  EXPECT_EQ(199u, readDword(key.get(), u"Mine"));
}

// The host keeps the private keys of its key containers and the agent's key: its root is its
// owner's alone and so are its databases; a root of another user is refused.
TEST(HostRoot, RootAndDatabasesArePrivateToTheirOwner) {
  namespace fs = std::filesystem;
  const Velun::test::TemporaryDirectory directory;
  const fs::path root = directory.path() / "fresh";
  // Sets the root through env for the child alone, so this process and its own host root stay as
  // they are.
  auto onRoot = [&root](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "VELUN_HOST_ROOT=" + root.string(), VELUN_HOST_PROGRAM});
    return Velun::test::runProcess(args);
  };
  // If the file cannot be examined this returns 07777, which equals neither 0700 nor 0600, so a
  // missing file fails the check.
  auto mode = [](const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777u;
  };
  // The first run creates the root and its files; the chmod calls at its end open them up, and the
  // second run must find them closed again.
  for (int run = 0; run < 2; ++run) {
    const ProcessResult set = onRoot({"reg", "set", kConfig, "CheckTime", "dword", "60"});
    ASSERT_EQ(0, set.exitCode) << set.err;
    // Run so that the event database exists too before its mode is checked.
    const ProcessResult listed = onRoot({"evt", "list", "Security"});
    ASSERT_EQ(0, listed.exitCode) << listed.err;
    EXPECT_EQ(mode(root), 0700u) << "run " << run;
    for (const char* name : {"host.db", "host.gen", "events.db"}) {
      EXPECT_EQ(mode(root / name), 0600u) << name << " run " << run;
    }
    // SQLite's side files may be gone once the last connection closes, so they are checked only if
    // present.
    for (const char* name : {"host.db-wal", "host.db-shm", "events.db-wal", "events.db-shm"}) {
      if (fs::exists(root / name)) {
        EXPECT_EQ(mode(root / name), 0600u) << name << " run " << run;
      }
    }
    // Left open by an earlier version: the next start closes them again.
    ::chmod(root.c_str(), 0755);
    for (const char* name : {"host.db", "host.gen", "host.db-wal", "host.db-shm", "events.db", "events.db-wal", "events.db-shm"}) {
      ::chmod((root / name).c_str(), 0644);
    }
  }
  if (::geteuid() != 0) return;  // only the superuser can give a directory away
  const fs::path foreign = directory.path() / "foreign";
  fs::create_directories(foreign);
  // The test runs as user 0 here, so 65534 makes the directory another user's.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const ProcessResult refused = Velun::test::runProcess(
      {"/usr/bin/env", "VELUN_HOST_ROOT=" + foreign.string(), VELUN_HOST_PROGRAM, "host", "show"});
  EXPECT_NE(0, refused.exitCode);
  EXPECT_NE(refused.err.find("belongs to another user"), std::string::npos) << refused.err;
  // The refusal must come before anything is created in the foreign directory.
  EXPECT_FALSE(fs::exists(foreign / "host.db"));
}

}  // namespace
}  // namespace win
