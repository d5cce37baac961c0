/*
 * Exercises access control lists, security descriptors and the security stored with files and
 * registry keys, all through Windows-style calls against a simulated host. The early tests work on
 * lists in plain memory, and the later ones store a list on an object and read it back.
 * writeEveryoneAudit builds and stores a one-entry audit list, saclOf reads the stored list, and
 * entries turns it into text that a test can compare whole. The fixture resets the host and makes
 * a fresh C:\AclTest\file.txt before a test body runs. SACL reads and writes need the security
 * privilege, so tests that touch a SACL call enableSecurityPrivilege first, unless the refusal
 * itself is being tested.
 */
#include "win/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/run_command.h"
#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/error.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/memory.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/host_root.h"
#include "win/sim/security/object_security.h"
#include "win/sim/security/sid.h"

namespace win {
namespace {

// The three bits add up to 0x01140000 (0x01000000, 0x00100000 and 0x00040000), the mask that the
// expected entry texts below spell out.
constexpr ACCESS_MASK kAuditMask = ACCESS_SYSTEM_SECURITY | SYNCHRONIZE | WRITE_DAC;

// A buffer an ACL of the given size can live in, DWORD-aligned as Windows wants it.
struct AclBuffer {
  // Rounds up to whole DWORDs, so 30 bytes would take 8 words and 64 take 16. The vector starts
  // zeroed and must outlive every PACL taken from get().
  explicit AclBuffer(std::size_t bytes) : words((bytes + 3) / 4) {}
  PACL get() { return reinterpret_cast<PACL>(words.data()); }
  std::vector<DWORD> words;
};

// Owns the SID that ConvertStringSidToSidA allocates, which has to go back through LocalFree.
// Copying is deleted because two owners would free the same block twice.
struct Sid {
  explicit Sid(const char* text) { ConvertStringSidToSidA(text, &sid); }
  ~Sid() { LocalFree(sid); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID sid = nullptr;
};

// "type flags mask sid" for each entry.
std::vector<std::string> entries(PACL acl) {
  // A null ACL and an ACL without entries both give an empty list, so a caller cannot tell "no
  // SACL" from "empty SACL" by this result.
  std::vector<std::string> out;
  if (acl == nullptr) return out;
  ACL_SIZE_INFORMATION size{};
  EXPECT_TRUE(GetAclInformation(acl, &size, sizeof(size), AclSizeInformation));
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &entry));
    // Access-allowed entries are read through this type too. Both kinds have the same layout of
    // header, mask and SID start, so one cast serves SACLs and DACLs.
    const auto* ace = static_cast<const SYSTEM_AUDIT_ACE*>(entry);
    char text[128];
    std::snprintf(text, sizeof(text), "%d %02x %08x %s", ace->Header.AceType, ace->Header.AceFlags, ace->Mask,
                  sim::sidText(&ace->SidStart).c_str());
    out.emplace_back(text);
  }
  return out;
}

// Enables SeSecurityPrivilege the way the agent does.
void enableSecurityPrivilege() {
  // The ASSERT macros return from this helper alone, not from the test that called it. A failure
  // here is recorded, but the calling test goes on.
  UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()));
  TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SECURITY_NAME, &privileges.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr));
  // AdjustTokenPrivileges also returns TRUE when it could not grant what was asked, and reports
  // that through the last error. This second check is what proves the privilege is really on.
  ASSERT_EQ(ERROR_SUCCESS, GetLastError());
}

// The one-entry SACL the agent writes for an access policy: Everyone, sized exactly.
DWORD writeEveryoneAudit(const std::string& object, SE_OBJECT_TYPE type, ACCESS_MASK mask, DWORD flags) {
  Sid everyone("S-1-1-0");
  // SYSTEM_AUDIT_ACE already counts the first DWORD of the SID as SidStart, so that DWORD is taken
  // off again. For Everyone this gives 8 + 12 - 4 + 12 = 28 bytes, with nothing to spare.
  const DWORD size = sizeof(ACL) + sizeof(SYSTEM_AUDIT_ACE) - sizeof(DWORD) + GetLengthSid(everyone.sid);
  AclBuffer buffer(size);
  EXPECT_TRUE(InitializeAcl(buffer.get(), size, ACL_REVISION));
  // SYNCHRONIZE is added to whatever mask the caller passes, so GENERIC_ALL is stored as
  // 0x10100000. The two TRUE arguments audit success (0x40) and failure (0x80), which puts 0xC0 on
  // top of the caller's flags: 4 reads back as c4.
  EXPECT_TRUE(AddAuditAccessAceEx(buffer.get(), ACL_REVISION, flags, mask | SYNCHRONIZE, everyone.sid, TRUE, TRUE));
  // Widens char by char, which is right for the ASCII names used here. The copy also gives the
  // call the writable string it asks for.
  std::u16string name(object.begin(), object.end());
  return SetNamedSecurityInfoW(name.data(), type, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, buffer.get());
}

// A failed read comes back as the single text "error N", so a test can compare failures and
// entries the same way. The optional error argument lets a caller confirm that an empty list came
// from a successful read.
std::vector<std::string> saclOf(const std::string& object, SE_OBJECT_TYPE type, DWORD* error = nullptr) {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoA(object.c_str(), type, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl, &descriptor);
  if (error != nullptr) *error = rc;
  if (rc != ERROR_SUCCESS) return {"error " + std::to_string(rc)};
  // The SACL pointer points into the descriptor, so the entries must be turned into text before
  // the descriptor is freed.
  std::vector<std::string> list = entries(sacl);
  LocalFree(descriptor);
  return list;
}

// Gives a test a reset host and a real directory behind C:\AclTest. Tests reach the same file in
// two ways: by its Windows name through the simulated calls, and by dir_ when they want to change
// it behind those calls.
class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Velun::test::resetSimHost();
    dir_ = sim::driveCRoot() / "AclTest";
    // Clears what an interrupted earlier run may have left, so that file.txt is a new file without
    // stored security.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file.txt") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// Builds a list of two entries, then checks order, space accounting, insertion and deletion on it.
// The sizes are chosen so that a third entry fails to fit until one is deleted.
TEST_F(AclTest, ListsHoldTheirEntriesInOrder) {
  Sid everyone("S-1-1-0");
  Sid anonymous("S-1-5-7");
  AclBuffer buffer(64);
  PACL acl = buffer.get();
  ASSERT_TRUE(InitializeAcl(acl, 64, ACL_REVISION));
  // Inherit flags 2 and 1 plus 0xC0 for success and failure give the c3 expected below.
  ASSERT_TRUE(AddAuditAccessAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE, kAuditMask,
                                  everyone.sid, TRUE, TRUE));
  // With success FALSE and failure TRUE only 0x80 is set. The generic mask is kept as given and
  // not mapped to specific rights.
  ASSERT_TRUE(AddAuditAccessAce(acl, ACL_REVISION, GENERIC_ALL, anonymous.sid, FALSE, TRUE));
  EXPECT_EQ((std::vector<std::string>{"2 c3 01140000 S-1-1-0", "2 80 10000000 S-1-5-7"}), entries(acl));
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(acl, &size, sizeof(size), AclSizeInformation));
  EXPECT_EQ(2u, size.AceCount);
  // The ACL header takes 8 bytes. An entry takes 20: 4 of header, 4 of mask and 12 for a SID with
  // one sub-authority. That makes 48 in use and leaves 16 of the 64 free.
  EXPECT_EQ(8u + 20u + 20u, size.AclBytesInUse);
  EXPECT_EQ(64u - size.AclBytesInUse, size.AclBytesFree);

  // A copy of the second entry goes in front; deleting the first moves the rest down.
  void* second = nullptr;
  ASSERT_TRUE(GetAce(acl, 1, &second));
  // The entry is copied out because second points into the list itself, and the deletion and
  // insertion below move the bytes it points at.
  const std::vector<BYTE> copy(static_cast<BYTE*>(second),
                               static_cast<BYTE*>(second) + static_cast<ACE_HEADER*>(second)->AceSize);
  // The copy needs 20 bytes and 16 are free. The refused call must leave the list as it was, since
  // the next steps build on it.
  EXPECT_FALSE(AddAce(acl, ACL_REVISION, 0, const_cast<BYTE*>(copy.data()), static_cast<DWORD>(copy.size())));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());  // no room left for a third
  // Deleting brings the list down to 28 bytes in use and 36 free, so the same insertion now
  // succeeds. Both remaining entries are then the anonymous one.
  ASSERT_TRUE(DeleteAce(acl, 0));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, 0, const_cast<BYTE*>(copy.data()), static_cast<DWORD>(copy.size())));
  EXPECT_EQ((std::vector<std::string>{"2 80 10000000 S-1-5-7", "2 80 10000000 S-1-5-7"}), entries(acl));
  EXPECT_TRUE(IsValidAcl(acl));
}

// Checks the exact error code for bad lengths, revisions, SIDs, flags and indexes. The order
// matters: the refused additions must leave the 28-byte list empty, because the one good entry
// later needs all of its space.
TEST_F(AclTest, RefusesWhatWindowsRefuses) {
  Sid everyone("S-1-1-0");
  AclBuffer buffer(64);
  // Folds the BOOL result and the last error into one code, so that a case fits on one line.
  auto initialize = [&buffer](DWORD length, DWORD revision) {
    return InitializeAcl(buffer.get(), length, revision) ? ERROR_SUCCESS : GetLastError();
  };
  // Four bytes cannot hold even the 8-byte ACL header.
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, initialize(4, ACL_REVISION));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, initialize(64, 3));
  // 30 is large enough but not a multiple of four, which an ACL length has to be.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, initialize(30, ACL_REVISION));
  // The ACL header stores its size in 16 bits, so 0xFFFF is the largest value it can express and
  // 0x10000 does not fit.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, initialize(0x10000, ACL_REVISION));
  // 28 bytes are the 8-byte header plus one 20-byte entry for Everyone, so the list is full after
  // a single addition.
  ASSERT_TRUE(InitializeAcl(buffer.get(), 28, ACL_REVISION));
  DWORD zeroes[4] = {};
  PSID invalid = zeroes;  // revision 0
  EXPECT_FALSE(AddAuditAccessAceEx(buffer.get(), ACL_REVISION, 0, kAuditMask, invalid, TRUE, TRUE));
  EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
  // The flags argument takes inheritance bits. Success auditing is asked for through the BOOL
  // arguments, so passing its flag here is refused.
  EXPECT_FALSE(AddAuditAccessAceEx(buffer.get(), ACL_REVISION, SUCCESSFUL_ACCESS_ACE_FLAG, kAuditMask, everyone.sid,
                                   TRUE, TRUE));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
  EXPECT_FALSE(AddAuditAccessAceEx(buffer.get(), 7, 0, kAuditMask, everyone.sid, TRUE, TRUE));
  EXPECT_EQ(ERROR_REVISION_MISMATCH, GetLastError());
  ASSERT_TRUE(AddAuditAccessAceEx(buffer.get(), ACL_REVISION, 0, kAuditMask, everyone.sid, TRUE, TRUE));
  // The same call that has just succeeded fails now, because the first entry used up the remaining
  // 20 bytes.
  EXPECT_FALSE(AddAuditAccessAceEx(buffer.get(), ACL_REVISION, 0, kAuditMask, everyone.sid, TRUE, TRUE));
  EXPECT_EQ(ERROR_ALLOTTED_SPACE_EXCEEDED, GetLastError());
  void* ace = nullptr;
  // Indexes count from zero, so with one entry in the list index 1 is the first one out of range.
  EXPECT_FALSE(GetAce(buffer.get(), 1, &ace));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_FALSE(DeleteAce(buffer.get(), 1));

  // The failure paths of a walk over a list are reachable.
  for (const char* call : {"GetAclInformation", "GetAce", "AddAce", "DeleteAce", "InitializeAcl"}) {
    // One fault is queued for each call made below. Entry 0 exists and the list is well formed, so
    // without the faults the information, get and delete calls would succeed.
    Velun::test::injectFault(call, ERROR_NOT_ENOUGH_MEMORY);
  }
  ACL_SIZE_INFORMATION size{};
  EXPECT_FALSE(GetAclInformation(buffer.get(), &size, sizeof(size), AclSizeInformation));
  EXPECT_FALSE(GetAce(buffer.get(), 0, &ace));
  EXPECT_FALSE(AddAce(buffer.get(), ACL_REVISION, MAXDWORD, ace, 0));
  EXPECT_FALSE(DeleteAce(buffer.get(), 0));
  EXPECT_FALSE(InitializeAcl(buffer.get(), 64, ACL_REVISION));
  // This looks at the last error of the InitializeAcl call alone. Its length and revision are
  // valid, so the code can only come from the injected fault.
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
}

// Builds an absolute descriptor, which holds pointers to its parts, and checks what the getters
// and the length calculation report for it.
TEST_F(AclTest, DescriptorsHandOutTheirParts) {
  Sid owner("S-1-5-32-544");
  AclBuffer dacl(64);
  ASSERT_TRUE(InitializeAcl(dacl.get(), 64, ACL_REVISION));
  SECURITY_DESCRIPTOR absolute{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, owner.sid, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, dacl.get(), FALSE));
  EXPECT_TRUE(IsValidSecurityDescriptor(&absolute));
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL got = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&absolute, &present, &got, &defaulted));
  EXPECT_TRUE(present);
  // The getter returns the very pointer that was set, not a copy. The DACL buffer therefore has to
  // live as long as the descriptor is used.
  EXPECT_EQ(dacl.get(), got);
  // No SACL was set, so the call succeeds and says so through present. The pointer means nothing
  // in that case and is not checked.
  ASSERT_TRUE(GetSecurityDescriptorSacl(&absolute, &present, &got, &defaulted));
  EXPECT_FALSE(present);
  // The length is that of the packed form: a 20-byte header, 16 bytes for an owner SID with two
  // sub-authorities, and 64 for the DACL. The DACL counts with its full size, although only its
  // 8-byte header is in use.
  EXPECT_EQ(20u + 16u + 64u, GetSecurityDescriptorLength(&absolute));
  EXPECT_FALSE(InitializeSecurityDescriptor(&absolute, 2));
  EXPECT_EQ(ERROR_UNKNOWN_REVISION, GetLastError());
}

TEST_F(AclTest, FileSaclsAreKeptAndNeedThePrivilege) {
  const std::string file = "C:\\AclTest\\file.txt";
  DWORD error = 0;
  // Without the privilege, reading and writing a SACL are both refused, and with the same error.
  // These two checks must come before the privilege is enabled.
  EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(ERROR_PRIVILEGE_NOT_HELD)}, saclOf(file, SE_FILE_OBJECT));
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD, writeEveryoneAudit(file, SE_FILE_OBJECT, kAuditMask, NO_PROPAGATE_INHERIT_ACE));
  enableSecurityPrivilege();
  EXPECT_TRUE(saclOf(file, SE_FILE_OBJECT, &error).empty());  // no SACL yet
  EXPECT_EQ(ERROR_SUCCESS, error);
  ASSERT_EQ(ERROR_SUCCESS, writeEveryoneAudit(file, SE_FILE_OBJECT, kAuditMask, NO_PROPAGATE_INHERIT_ACE));
  EXPECT_EQ(std::vector<std::string>{"2 c4 01140000 S-1-1-0"}, saclOf(file, SE_FILE_OBJECT));
  // Names compare without regard to case, as the drive map resolves them.
  EXPECT_EQ(std::vector<std::string>{"2 c4 01140000 S-1-1-0"}, saclOf("c:\\acltest\\FILE.TXT", SE_FILE_OBJECT));

  // A new entry replaces the SACL; a file made anew under the name starts without one.
  ASSERT_EQ(ERROR_SUCCESS, writeEveryoneAudit(file, SE_FILE_OBJECT, GENERIC_ALL, 0xC3 & VALID_INHERIT_FLAGS));
  // Masking 0xC3 with the valid inherit flags leaves 3, and the helper's success and failure bits
  // bring it back to c3. One entry in the result shows that the write replaced the old list and
  // did not append to it.
  EXPECT_EQ(std::vector<std::string>{"2 c3 10100000 S-1-1-0"}, saclOf(file, SE_FILE_OBJECT));
  std::filesystem::remove(dir_ / "file.txt");
  // other.txt is made before file.txt returns, so it may take the freed inode number and leave a
  // different one to the new file.txt. The test after this one covers the case where the number is
  // reused.
  std::ofstream(dir_ / "other.txt") << "y";
  std::ofstream(dir_ / "file.txt") << "z";
  EXPECT_TRUE(saclOf(file, SE_FILE_OBJECT).empty());

  // A missing file in an existing folder and a missing folder are different errors, and callers
  // can rely on the difference.
  const struct {
    std::string object;
    DWORD error;
  } missing[] = {
      {"C:\\AclTest\\missing.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\NoSuchFolder\\missing.txt", ERROR_PATH_NOT_FOUND},
      {"", ERROR_INVALID_NAME},
  };
  for (const auto& m : missing) {
    EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(m.error)}, saclOf(m.object, SE_FILE_OBJECT))
        << m.object;
  }
}

// Removing a file and making one under the same name usually hands the new file the old inode
// number; the new file must not take the old one's SACL.
TEST_F(AclTest, AFileOnAReusedInodeStartsWithoutASacl) {
  // Storing a SACL needs the privilege, and the loop below stores one in every round.
  enableSecurityPrivilege();
  const std::string file = "C:\\AclTest\\file.txt";
  // Asks the real file system through dir_, because the inode number is what the test wants to see
  // repeat.
  const auto inodeOf = [&] {
    struct stat status {};
    EXPECT_EQ(0, ::stat((dir_ / "file.txt").c_str(), &status));
    return status.st_ino;
  };
  int reused = 0;
  // Whether an inode number comes back is up to the file system, so the test tries up to 50 times
  // and stops early after three reuses.
  for (int attempt = 0; attempt < 50 && reused < 3; ++attempt) {
    ASSERT_EQ(ERROR_SUCCESS, writeEveryoneAudit(file, SE_FILE_OBJECT, kAuditMask, 0));
    ASSERT_EQ(std::vector<std::string>{"2 c0 01140000 S-1-1-0"}, saclOf(file, SE_FILE_OBJECT));
    const auto before = inodeOf();
    std::filesystem::remove(dir_ / "file.txt");
    std::ofstream(dir_ / "file.txt") << "again";
    if (inodeOf() == before) ++reused;
    // This has to hold whether or not the number was reused. The attempt number in the message
    // shows which round failed.
    EXPECT_TRUE(saclOf(file, SE_FILE_OBJECT).empty()) << "attempt " << attempt;
  }
  // Without a single reuse the case in question did not occur, so the test reports itself as
  // skipped and does not claim a pass.
  if (reused == 0) GTEST_SKIP() << "the file system gave no inode number again in 50 attempts";
}

// Host roots made before the tables held the inode's generation keep their rows, and a row
// without it is still found by device and inode.
TEST_F(AclTest, RowsOfEarlierHostRootsStillApply) {
  // The first half works on a database of its own beside the live one, so the old table layout can
  // be made by hand without disturbing the host.
  const std::filesystem::path legacy = Velun::test::simHostRoot() / "acl-legacy.db";
  std::filesystem::remove(legacy);
  // Writes a version 1 layout whose file_security table has no generation or birth column, with
  // one row in it. Error output is merged into the result, so an empty string means that every
  // statement ran.
  const std::string made = Velun::test::runCommand(
      "sqlite3 '" + legacy.string() + "' \""
      "CREATE TABLE host_schema(facility TEXT PRIMARY KEY, version INTEGER NOT NULL);"
      "INSERT INTO host_schema VALUES('object security', 1);"
      "CREATE TABLE file_security(path TEXT PRIMARY KEY, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
      " control INTEGER NOT NULL DEFAULT 0, owner BLOB, grp BLOB, sacl BLOB, dacl BLOB,"
      " dacl_set INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE key_security(key INTEGER PRIMARY KEY, control INTEGER NOT NULL DEFAULT 0,"
      " owner BLOB, grp BLOB, sacl BLOB, dacl BLOB, dacl_set INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO file_security(path, device, inode, sacl) VALUES('/x', 1, 2, x'0102');"
      "\" 2>&1");
  ASSERT_EQ("", made);
  sim::HostDb& db = sim::HostDb::open(legacy.filename().string());
  // Requiring the facility is what brings the old tables up to date; opening the database comes
  // first.
  db.require(sim::objectSecurityFacility());
  // Reads as version 2, path /x, device 1, inode 2 and SACL bytes 0102, followed by two empty
  // fields. sqlite3 prints NULL as nothing, so the old row survived and its new columns are unset.
  EXPECT_EQ("2|/x|1|2|0102||",
            Velun::test::runCommand("sqlite3 '" + legacy.string() +
                                    "' \"SELECT (SELECT version FROM host_schema), path, device, inode, hex(sacl), "
                                    "generation, birth FROM file_security\" 2>&1"));

  enableSecurityPrivilege();
  const std::string file = "C:\\AclTest\\file.txt";
  ASSERT_EQ(ERROR_SUCCESS, writeEveryoneAudit(file, SE_FILE_OBJECT, kAuditMask, 0));
  // The second half moves to the live database, where a real file can be looked up.
  sim::HostDb& live = sim::HostDb::instance();
  {
    sim::HostDb::WriteTransaction txn(live, "object security");
    // Clearing both columns turns the row just written into what an upgraded old row looks like.
    // The read below must still find the SACL.
    live.query("UPDATE file_security SET generation = NULL, birth = NULL").run();
    txn.commit();
  }
  EXPECT_EQ(std::vector<std::string>{"2 c0 01140000 S-1-1-0"}, saclOf(file, SE_FILE_OBJECT));
}

// A file's security is looked up only where some was set: what is set after a read, by this
// process or another (both announce it to every process), shows at the next read, also through
// a handle opened before.
TEST_F(AclTest, SecuritySetAfterAReadShowsAtTheNextRead) {
  enableSecurityPrivilege();
  const std::string file = "C:\\AclTest\\file.txt";
  // The handle is opened before any SACL exists, so later reads through it show whether it picks
  // up changes or sticks to what was true when it was opened.
  UniqueHandle handle(CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(handle);
  // Reads the SACL through the open handle, where saclOf goes by name. As there, the entries are
  // copied out before the descriptor that holds them is freed.
  const auto saclOfHandle = [&handle] {
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, GetSecurityInfo(handle.get(), SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             nullptr, &sacl, &descriptor));
    std::vector<std::string> list = entries(sacl);
    LocalFree(descriptor);
    return list;
  };
  const std::vector<std::string> audited{"2 c0 01140000 S-1-1-0"};
  // These reads come before the first write on purpose. If "nothing set" were remembered for the
  // file, the reads after the write would still come back empty.
  EXPECT_EQ(std::vector<std::string>{}, saclOfHandle());
  EXPECT_EQ(std::vector<std::string>{}, saclOf(file, SE_FILE_OBJECT));

  ASSERT_EQ(ERROR_SUCCESS, writeEveryoneAudit(file, SE_FILE_OBJECT, kAuditMask, 0));
  EXPECT_EQ(audited, saclOfHandle());
  EXPECT_EQ(audited, saclOf(file, SE_FILE_OBJECT));

  // As another process would: the rows change behind this process's own calls.
  sim::HostDb& db = sim::HostDb::instance();
  {
    sim::HostDb::WriteTransaction txn(db, "object security");
    // Changes the table directly, without a security call. The transaction carries the same
    // "object security" name as the facility, and the next read has to notice the committed
    // change.
    db.query("DELETE FROM file_security").run();
    txn.commit();
  }
  EXPECT_EQ(std::vector<std::string>{}, saclOfHandle());
  ASSERT_EQ(ERROR_SUCCESS, writeEveryoneAudit(file, SE_FILE_OBJECT, kAuditMask, 0));
  {
    sim::HostDb::WriteTransaction txn(db, "object security");
    // The file keeps its device and inode, but the row now names another path. The read must come
    // back empty, so a row whose path no longer fits is not applied.
    db.query("UPDATE file_security SET path = path || '.moved'").run();
    txn.commit();
  }
  EXPECT_EQ(std::vector<std::string>{}, saclOfHandle());
}

// Follows a SACL on a registry key by name, by handle, and through deletion and re-creation of the
// key.
TEST_F(AclTest, KeySaclsFollowTheKey) {
  enableSecurityPrivilege();
  UniqueHkey key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\AclTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, key.put(), nullptr));
  // Security calls name the root MACHINE, while the registry calls take HKEY_LOCAL_MACHINE as a
  // handle. Flag 2 plus 0xC0 gives c2, and the mask gains SYNCHRONIZE to become 0x10100000.
  ASSERT_EQ(ERROR_SUCCESS, writeEveryoneAudit("MACHINE\\SOFTWARE\\AclTest", SE_REGISTRY_KEY, 0x10000000, 2));
  // Looked up in lower case, which shows that key names match without regard to case.
  EXPECT_EQ(std::vector<std::string>{"2 c2 10100000 S-1-1-0"}, saclOf("machine\\software\\acltest", SE_REGISTRY_KEY));
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The handle was opened before the SACL was written, yet it must show the same entry as the name
  // does.
  ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(reinterpret_cast<HANDLE>(key.get()), SE_REGISTRY_KEY,
                                           SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl, &descriptor));
  EXPECT_EQ(std::vector<std::string>{"2 c2 10100000 S-1-1-0"}, entries(sacl));
  LocalFree(descriptor);

  // A key deleted and made again has no SACL; a missing key or a full root name is no object.
  key.reset();
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\AclTest"));
  EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(ERROR_FILE_NOT_FOUND)},
            saclOf("MACHINE\\SOFTWARE\\AclTest", SE_REGISTRY_KEY));
  // The new key has the old name, so an empty SACL here shows that stored security goes away with
  // the key and is not found again by name.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\AclTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, key.put(), nullptr));
  EXPECT_TRUE(saclOf("MACHINE\\SOFTWARE\\AclTest", SE_REGISTRY_KEY).empty());
  // The error is an invalid name and not a missing file: the spelling of the root is refused
  // before any key is looked for.
  EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(ERROR_INVALID_NAME)},
            saclOf("HKEY_LOCAL_MACHINE\\SOFTWARE\\AclTest", SE_REGISTRY_KEY));
}

// Covers owner, group and DACL, which can be read and written without the security privilege. That
// is why this test does not enable it.
TEST_F(AclTest, OwnersAndDaclsHaveDefaultsAndGuards) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Owner, group and DACL all point into the one descriptor, so they are valid until it is freed
  // and it is freed once.
  ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoA("MACHINE\\SOFTWARE", SE_REGISTRY_KEY,
                                                 OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                     DACL_SECURITY_INFORMATION,
                                                 &owner, &group, &dacl, nullptr, &descriptor));
  EXPECT_EQ("S-1-5-32-544", sim::sidText(owner));
  EXPECT_EQ("S-1-5-18", sim::sidText(group));
  // Type 0 is an access-allowed entry and flag 02 lets subkeys inherit it. System and
  // Administrators get 000f003f, full key access, and Users get 00020019, read access.
  EXPECT_EQ((std::vector<std::string>{"0 02 000f003f S-1-5-18", "0 02 000f003f S-1-5-32-544",
                                      "0 02 00020019 S-1-5-32-545"}),
            entries(dacl));
  LocalFree(descriptor);

  // A DACL written is read back; an account that neither owns the object nor administers the
  // host may not write one, nor may anyone change a key that is read-only to the agent.
  Sid everyone("S-1-1-0");
  AclBuffer list(64);
  ASSERT_TRUE(InitializeAcl(list.get(), 64, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(list.get(), ACL_REVISION, GENERIC_READ, everyone.sid));
  char file[] = "C:\\AclTest\\file.txt";
  // The target name is a char array because the call takes a pointer to writable text.
  ASSERT_EQ(ERROR_SUCCESS, SetNamedSecurityInfoA(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                 list.get(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoA(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                 &dacl, nullptr, &descriptor));
  EXPECT_EQ(std::vector<std::string>{"0 00 80000000 S-1-1-0"}, entries(dacl));
  LocalFree(descriptor);
  char policies[] = "MACHINE\\SOFTWARE\\Policies";
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetNamedSecurityInfoA(policies, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr,
                                                       nullptr, list.get(), nullptr));
  // Moves the process to the Network Service account. The write that succeeded above is now
  // denied, with the same file and the same list.
  sim::setHostFact("ProcessAccount", "S-1-5-20");
  EXPECT_EQ(ERROR_ACCESS_DENIED, SetNamedSecurityInfoA(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                       nullptr, list.get(), nullptr));
  list.get()->AceCount = 2;  // claims an entry it does not hold
  // The account is changed again before the damaged list is passed, so that the expected error is
  // about the list and not the denial seen just above.
  sim::setHostFact("ProcessAccount", "");
  EXPECT_EQ(ERROR_INVALID_ACL, SetNamedSecurityInfoA(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                     list.get(), nullptr));
}

// Checks that faults can be placed on the named-security calls, for one object or for a call as a
// whole.
TEST_F(AclTest, NamedSecurityCallsFailOnRequest) {
  enableSecurityPrivilege();
  sim::Fault fault;
  // The fault is set on the W call while saclOf uses the A call, so it takes effect only if the A
  // form goes through the W form.
  fault.operation = "GetNamedSecurityInfoW";
  fault.target = "C:\\AclTest\\file.txt";
  fault.error = ERROR_ACCESS_DENIED;
  sim::addFault(fault);
  EXPECT_EQ(std::vector<std::string>{"error 5"}, saclOf("C:\\AclTest\\file.txt", SE_FILE_OBJECT));
  // The same read succeeds straight after, so a fault is used up by the one call it makes fail.
  EXPECT_TRUE(saclOf("C:\\AclTest\\file.txt", SE_FILE_OBJECT).empty());
  Velun::test::injectFault("SetNamedSecurityInfoW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ERROR_ACCESS_DENIED, writeEveryoneAudit("C:\\AclTest\\file.txt", SE_FILE_OBJECT, kAuditMask, 0));
}

}  // namespace
}  // namespace win
