// The audit-entry repair on files of the simulated host's Windows folder: which entries are
// rewritten and how, what is left alone, and the walk's failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "eventlog/objectives/audit_entries.h"
#include "program/frame/audit_repair.h"
#include "win/acl.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/memory.h"
#include "win/security.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/security/sid.h"

namespace Velun {
namespace {

// One audit entry as a test writes and reads it: "type flags mask sid".
struct AuditEntryText {
  // The raw type byte of the entry: 2 is an audit, 3 an alarm.
  win::BYTE type;
  // One byte holds both the inheritance bits and the success and failure bits; writeSacl splits
  // them again.
  win::BYTE flags;
  win::ACCESS_MASK mask;
  std::string sid;
};

// Puts an entry into one comparable line, with flags and mask in hexadecimal. A failure audit of
// Everyone with mask 0x20 becomes "2 80 00000020 S-1-1-0".
std::string textOf(const AuditEntryText& e) {
  char text[128];
  std::snprintf(text, sizeof(text), "%d %02x %08x %s", e.type, e.flags, e.mask, e.sid.c_str());
  return text;
}

std::vector<std::string> textsOf(const std::vector<AuditEntryText>& entries) {
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(textOf(e));
  return texts;
}

// Replaces the file's whole audit list with the given entries, in their order. The assertions
// return from this helper only, so the calling test carries on after a failure here.
void writeSacl(const std::string& path, const std::vector<AuditEntryText>& entries) {
  // DWORD elements give the list the alignment it needs; 1024 of them make up the 4096 bytes
  // passed to InitializeAcl.
  std::vector<win::DWORD> words(1024, 0);
  auto* acl = reinterpret_cast<win::PACL>(words.data());
  ASSERT_TRUE(win::InitializeAcl(acl, 4096, win::ACL_REVISION));
  for (const auto& e : entries) {
    win::PSID sid = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidA(e.sid.c_str(), &sid)) << e.sid;
    if (e.type == win::SYSTEM_AUDIT_ACE_TYPE) {
      // The call takes the inheritance bits as flags and the two outcomes as separate booleans, so
      // the flags byte is taken apart. INHERITED_ACE is among the valid inheritance flags and
      // therefore survives.
      ASSERT_TRUE(win::AddAuditAccessAceEx(acl, win::ACL_REVISION, e.flags & win::VALID_INHERIT_FLAGS, e.mask, sid,
                                           (e.flags & win::SUCCESSFUL_ACCESS_ACE_FLAG) != 0,
                                           (e.flags & win::FAILED_ACCESS_ACE_FLAG) != 0));
    } else {
      // An entry of another type: built by hand as the header, the mask and the SID.
      std::vector<win::BYTE> bytes(8 + win::GetLengthSid(sid));
      // The layout is a 4-byte header, the mask at offset 4 and the SID at offset 8. For Everyone,
      // whose SID has 12 bytes, that makes 20 bytes.
      auto* header = reinterpret_cast<win::ACE_HEADER*>(bytes.data());
      header->AceType = e.type;
      header->AceFlags = e.flags;
      // The size must cover header, mask and SID, because the list finds the next entry by it.
      header->AceSize = static_cast<win::WORD>(bytes.size());
      std::memcpy(bytes.data() + 4, &e.mask, 4);
      std::memcpy(bytes.data() + 8, sid, win::GetLengthSid(sid));
      // MAXDWORD as the position appends the entry, which keeps the order of the input.
      ASSERT_TRUE(win::AddAce(acl, win::ACL_REVISION, win::MAXDWORD, bytes.data(), static_cast<win::DWORD>(bytes.size())));
    }
    // The conversion allocated the SID. The entry holds its own copy by now, so freeing it here is
    // right.
    win::LocalFree(sid);
  }
  // The name parameter is not const, so the call gets a modifiable copy.
  std::string name = path;
  ASSERT_EQ(win::SetNamedSecurityInfoA(name.data(), win::SE_FILE_OBJECT, win::SACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, nullptr, acl),
            win::ERROR_SUCCESS)
      << path;
}

// Reads a file's audit list back in the form textsOf produces, so the two can be compared
// directly. A failed read yields a single "error N" line, which cannot equal an entry's text.
std::vector<std::string> saclOf(const std::string& path) {
  win::PACL sacl = nullptr;
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  const win::DWORD rc = win::GetNamedSecurityInfoA(path.c_str(), win::SE_FILE_OBJECT, win::SACL_SECURITY_INFORMATION,
                                                   nullptr, nullptr, nullptr, &sacl, &descriptor);
  if (rc != win::ERROR_SUCCESS) return {"error " + std::to_string(rc)};
  std::vector<std::string> texts;
  // A file without an audit list gives a null pointer, which reads as no entries.
  for (win::DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
    void* entry = nullptr;
    EXPECT_TRUE(win::GetAce(sacl, i, &entry));
    // The cast also serves the alarm entries: they have the same header, mask and SID layout as
    // audits.
    const auto* ace = static_cast<const win::SYSTEM_AUDIT_ACE*>(entry);
    // SidStart is merely the first DWORD of the SID, so its address is where the SID begins.
    texts.push_back(textOf({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, win::sim::sidText(&ace->SidStart)}));
  }
  // The list points into the descriptor, so this one free releases both and must come after the
  // loop.
  win::LocalFree(descriptor);
  return texts;
}

constexpr win::BYTE kSuccess = win::SUCCESSFUL_ACCESS_ACE_FLAG;
constexpr win::BYTE kFailure = win::FAILED_ACCESS_ACE_FLAG;
constexpr win::BYTE kInherit = win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE;
const std::string kEveryone = "S-1-1-0";
const std::string kAnonymous = "S-1-5-7";
const std::string kUsers = "S-1-5-32-545";
const std::string kNobody = "S-1-5-21-1-2-3-4242";  // no account has it

class AuditRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    root_ = win::toNativePath(kRoot);
    // Clears what an interrupted earlier run may have left, so the walk meets only the files made
    // below.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(win::toNativePath(kOutside));
    for (const char* name : {"a.txt", "b.txt", "sub\\c.txt"}) std::ofstream(win::toNativePath(kRoot + "\\" + name)) << "x";
    std::ofstream(win::toNativePath(kOutside + "\\d.txt")) << "x";
    // A link inside the tree to a folder outside it: a walk that followed it would reach d.txt.
    std::filesystem::create_directory_symlink(win::toNativePath(kOutside), root_ / "link");
    std::uint32_t error = 0;
    // Reading or writing an audit list needs the security privilege, and writeSacl uses it before
    // a repair has run.
    ASSERT_TRUE(adjustSecurityPrivilege(true, error)) << error;
  }
  void TearDown() override {
    // Undone here as well, since a test that changes the account may leave early on a failed
    // assertion.
    win::sim::setHostFact("ProcessAccount", "");
    std::filesystem::remove_all(root_);
    // Removing the tree deletes the link but not what it points to, so the outside folder needs
    // its own removal.
    std::filesystem::remove_all(win::toNativePath(kOutside));
  }
  // Runs the repair over the test tree, checks its overall result and returns what it printed. The
  // result stays true when single files fail; it is false when the privilege is missing.
  std::string repair(AuditRepairDirection direction, bool expected = true) {
    std::ostringstream out;
    EXPECT_EQ(repairAuditEntries(kRoot, direction, out), expected);
    return out.str();
  }

  const std::string kRoot = "C:\\Windows\\RepairTest";
  const std::string kOutside = "C:\\RepairOutside";
  std::filesystem::path root_;
};

TEST(SystemWindowsFolder, IsTheHostsSystemRoot) { EXPECT_EQ(systemWindowsFolder(), "C:\\Windows"); }

TEST_F(AuditRepairTest, RewritesTheSearchedAccountAndKeepsEverythingElse) {
  // Only the first and the last entry are audits of the searched account. The three between differ
  // in account or type and have to come through unchanged.
  const std::vector<AuditEntryText> a = {
      {2, kInherit | kSuccess, 0x00010000, kEveryone},  // inheritance and success only: both kept
      {2, kFailure, 0x00000002, kUsers},                // another account: copied
      {3, kSuccess, 0x00000004, kEveryone},             // an alarm, not an audit: copied
      {2, kSuccess | kFailure, 0x00000008, kNobody},    // a SID no account resolves: copied
      {2, win::INHERITED_ACE | kFailure, 0x00000010, kEveryone},
  };
  const std::vector<AuditEntryText> b = {{2, kSuccess | kFailure, 0x00000001, kUsers}};
  const std::vector<AuditEntryText> c = {{2, kFailure, 0x00000020, kEveryone}};
  const std::vector<AuditEntryText> d = {{2, kFailure, 0x00000040, kEveryone}};
  writeSacl(kRoot + "\\a.txt", a);
  writeSacl(kRoot + "\\b.txt", b);
  writeSacl(kRoot + "\\sub\\c.txt", c);
  writeSacl(kOutside + "\\d.txt", d);
  test::LogCapture log;

  const std::string out = repair(AuditRepairDirection::EveryoneToAnonymous);
  EXPECT_NE(out.find("Fixed: " + kRoot + "\\a.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Fixed: " + kRoot + "\\sub\\c.txt\n"), std::string::npos) << out;
  // A file without a matching entry is not mentioned in the output at all.
  EXPECT_EQ(out.find("b.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("d.txt"), std::string::npos) << "the walk followed a reparse point: " << out;
  // The expected list differs from the original in two SIDs only, so a change of flags, mask or
  // order would show, including a lost INHERITED_ACE on the last entry.
  auto swapped = a;
  swapped[0].sid = kAnonymous;
  swapped[4].sid = kAnonymous;
  EXPECT_EQ(saclOf(kRoot + "\\a.txt"), textsOf(swapped));
  EXPECT_EQ(saclOf(kRoot + "\\b.txt"), textsOf(b));
  EXPECT_EQ(saclOf(kRoot + "\\sub\\c.txt"), textsOf({{2, kFailure, 0x00000020, kAnonymous}}));
  EXPECT_EQ(saclOf(kOutside + "\\d.txt"), textsOf(d));
  // One record for each rewritten file, a.txt and c.txt.
  EXPECT_EQ(log.matching("Audit-entry repair: " + kRoot).size(), 2u);

  // And back: the files hold exactly what they held before.
  const std::string back = repair(AuditRepairDirection::AnonymousToEveryone);
  EXPECT_NE(back.find("Fixed: " + kRoot + "\\a.txt\n"), std::string::npos) << back;
  // The way back is exact only because no entry named the anonymous account at first; such an
  // entry would now be turned into Everyone as well.
  EXPECT_EQ(saclOf(kRoot + "\\a.txt"), textsOf(a));
  EXPECT_EQ(saclOf(kRoot + "\\sub\\c.txt"), textsOf(c));
}

TEST_F(AuditRepairTest, WithoutThePrivilegeNothingChanges) {
  writeSacl(kRoot + "\\a.txt", {{2, kSuccess, 1, kEveryone}});
  win::sim::setHostFact("ProcessAccount", "S-1-5-20");
  // The whole output is compared, trailing space included, so a line about a file would fail the
  // test too.
  EXPECT_EQ(repair(AuditRepairDirection::EveryoneToAnonymous, false), "The token does not have the specified privilege. \n");
  // The account and the privilege are restored before saclOf, which could not read the list
  // without them.
  win::sim::setHostFact("ProcessAccount", "");
  std::uint32_t error = 0;
  ASSERT_TRUE(adjustSecurityPrivilege(true, error));
  EXPECT_EQ(saclOf(kRoot + "\\a.txt"), textsOf({{2, kSuccess, 1, kEveryone}}));
}

TEST_F(AuditRepairTest, UnreadableAndUnwritableFilesAreReportedAndSkipped) {
  writeSacl(kRoot + "\\a.txt", {{2, kSuccess, 1, kEveryone}});
  writeSacl(kRoot + "\\b.txt", {{2, kSuccess, 2, kEveryone}});
  // Added after writeSacl, so that preparing the files does not run into the faults. One hits the
  // reading of a.txt, the other the writing of b.txt.
  win::sim::addFault({0, "GetNamedSecurityInfoW", kRoot + "\\a.txt", win::ERROR_ACCESS_DENIED, 1, 0});
  win::sim::addFault({0, "SetNamedSecurityInfoW", kRoot + "\\b.txt", win::ERROR_ACCESS_DENIED, 1, 0});
  const std::string out = repair(AuditRepairDirection::EveryoneToAnonymous);
  // 5 is the value of ERROR_ACCESS_DENIED; a failed read prints the code, a failed write does not.
  EXPECT_NE(out.find("fail 5 " + kRoot + "\\a.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to fix: " + kRoot + "\\b.txt\n"), std::string::npos) << out;
  // The failed write left the old entry in place, which is what gives the second run something to
  // fix.
  EXPECT_EQ(saclOf(kRoot + "\\b.txt"), textsOf({{2, kSuccess, 2, kEveryone}}));
  // The walk went on: the other files were still looked at, and a second run fixes both.
  const std::string again = repair(AuditRepairDirection::EveryoneToAnonymous);
  EXPECT_NE(again.find("Fixed: " + kRoot + "\\a.txt"), std::string::npos) << again;
  EXPECT_NE(again.find("Fixed: " + kRoot + "\\b.txt"), std::string::npos) << again;
}

}  // namespace
}  // namespace Velun
