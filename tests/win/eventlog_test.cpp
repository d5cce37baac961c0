// The classic event-log calls over the same records, the EVENTLOGRECORD bytes checked by an
// independent decoder (Python's struct over the documented layout), and the event source.
#include "win/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/file.h"
#include "win/file_system.h"
#include "win/handle.h"
#include "win/memory.h"
#include "win/message.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/synch.h"
#include "win/sim/eventlog/event_store.h"
#include "win/sim/eventlog/message_store.h"

namespace win {
namespace {


// Everything but the identifier and the first string is fixed, so the tests can state expected
// values. Qualifiers of 16384 add 0x40000000 to the classic identifier. The data goes into the XML
// unescaped, so it must not contain markup characters.
std::string classicSystemEvent(int id, const std::string& data) {
  return "<Event><System><Provider Name='Service Control Manager'/><EventID Qualifiers='16384'>" + std::to_string(id) +
         "</EventID><Level>4</Level><Task>0</Task><Keywords>0x8080000000000000</Keywords>"
         "<TimeCreated SystemTime='2024-03-01T10:00:00.0000000Z'/><Security UserID='S-1-5-21-1-2-3-1001'/></System>"
         "<EventData><Data Name='param1'>" +
         data + "</Data><Data Name='param2'>running</Data><Binary>DEADBEEF01</Binary></EventData></Event>";
}

// Parses all events first and then writes them in a single call. The assertions end only this
// helper, not the calling test, which goes on with whatever the log then holds.
void writeClassicRecords(const std::string& channel, const std::vector<std::string>& xmls) {
  std::vector<sim::EventRecord> records;
  for (const std::string& xml : xmls) {
    // The record is created in the vector first and then filled in place, which saves a copy.
    records.emplace_back();
    ASSERT_TRUE(sim::EventXmlReader(xml).next(records.back()));
  }
  ASSERT_EQ(ERROR_SUCCESS, sim::EventStore::instance().write(channel, records));
}

// The decoder's JSON lines for the bytes.
std::vector<std::string> decodeClassicRecords(const std::vector<BYTE>& bytes) {
  const auto file = Velun::test::simHostRoot() / "records.bin";
  // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
  // before the decoder starts. Each call overwrites the file of the previous one.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto result = Velun::test::runProcess(
      {"/usr/bin/python3", VELUN_TEST_SOURCE_DIR "/tests/win/eventlogrecord.py", file.string()});
  // A decoder that fails, for example on a bad layout, is reported together with its error output.
  EXPECT_EQ(0, result.exitCode) << result.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    lines.push_back(result.out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }

  // Wraps one read call. The result is cut to the bytes really delivered, so a failed read that
  // delivers nothing gives an empty vector; callers that need the reason pass a place for the
  // error, and one for the size the call asks for.
  std::vector<BYTE> read(HANDLE log, DWORD flags, DWORD record, DWORD size, DWORD* error = nullptr,
                         DWORD* needed = nullptr) {
    std::vector<BYTE> buffer(size);
    DWORD got = 0;
    DWORD min = 0;
    const BOOL ok = ReadEventLogA(log, flags, record, buffer.data(), size, &got, &min);
    // The last error is fetched right after the call, before anything else can replace it.
    if (error != nullptr) *error = ok ? ERROR_SUCCESS : GetLastError();
    if (needed != nullptr) *needed = min;
    buffer.resize(got);
    return buffer;
  }
};

TEST_F(EventLogTest, ReadsTheChannelsRecordsInTheDocumentedLayout) {
  // Three records are needed to test a start in the middle, both directions and both ends of the
  // log. The second has a character outside ASCII.
  writeClassicRecords("System", {classicSystemEvent(7036, "Alpha"), classicSystemEvent(7036, "Beta \xC3\xA9"), classicSystemEvent(7045, "Gamma")});
  UniqueHandle log(OpenEventLogA(nullptr, "System"));
  ASSERT_TRUE(log);
  DWORD oldest = 0;
  DWORD count = 0;
  ASSERT_TRUE(GetOldestEventLogRecord(log.get(), &oldest));
  ASSERT_TRUE(GetNumberOfEventLogRecords(log.get(), &count));
  EXPECT_EQ(1u, oldest);
  EXPECT_EQ(3u, count);

  // A buffer of 65536 bytes holds all three records, so a single sequential read returns the whole
  // log. The record number plays no part in a sequential read.
  const std::vector<BYTE> all = read(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x10000);
  const auto lines = decodeClassicRecords(all);
  ASSERT_EQ(3u, lines.size());
  const std::string first = lines[0];
  // The identifier is 16384 * 65536 + 7036 = 1073748860. The reserved value 1699505740 is
  // 0x654C664C, the signature that marks each classic record. The time 1709287200 is 2024-03-01
  // 10:00:00 UTC in seconds since 1970.
  for (const char* field :
       {"\"RecordNumber\": 1", "\"EventID\": 1073748860", "\"EventType\": 4", "\"NumStrings\": 2",
        "\"EventCategory\": 0", "\"Reserved\": 1699505740", "\"SourceName\": \"Service Control Manager\"",
        "\"Sid\": \"S-1-5-21-1-2-3-1001\"", "\"Strings\": [\"Alpha\", \"running\"]", "\"Data\": \"deadbeef01\"",
        "\"TimeGenerated\": 1709287200"}) {
    EXPECT_NE(std::string::npos, first.find(field)) << field << " in " << first;
  }
  // The two UTF-8 bytes C3 A9 have to come back as the single character U+00E9, which the
  // decoder's JSON writes as an escape.
  EXPECT_NE(std::string::npos, lines[1].find("\"Strings\": [\"Beta \\u00e9\", \"running\"]")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find("\"EventID\": 1073748869"));

  // Seek reads, backwards reads and the ends of the log.
  const auto header = [](const std::vector<BYTE>& b) { return reinterpret_cast<const EVENTLOGRECORD*>(b.data()); };
  const auto two = read(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, 0x10000);
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(2u, header(two)->RecordNumber);
  // The buffer has room for one record but not for two, so the read returns record 3 alone, the
  // one where the backward read starts.
  const auto back = read(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 3, header(two)->Length + 4);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(3u, header(back)->RecordNumber);
  // Record 4 lies past the newest one, which is the end of the log. Number 0 is no record, and the
  // last two cases name two ways of reading at once or leave out the direction.
  const struct {
    DWORD flags;
    DWORD record;
    DWORD error;
  } ends[] = {
      {EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 4, ERROR_HANDLE_EOF},
      {EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 0, ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEEK_READ, 1, ERROR_INVALID_PARAMETER},
  };
  for (const auto& e : ends) {
    DWORD error = 0;
    read(log.get(), e.flags, e.record, 0x10000, &error);
    EXPECT_EQ(e.error, error) << e.flags << " " << e.record;
  }
}

TEST_F(EventLogTest, ARecordLargerThanTheBufferAsksForItsSize) {
  // The string of 3000 characters alone is larger than the 1024 bytes offered below.
  writeClassicRecords("System", {classicSystemEvent(7036, std::string(3000, 'x'))});
  UniqueHandle log(OpenEventLogA(nullptr, "System"));
  DWORD error = 0;
  DWORD needed = 0;
  const auto none = read(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, 1024, &error, &needed);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, error);
  // The size has to cover the header and the other strings too, so it is larger than the long
  // string.
  EXPECT_GT(needed, 3000u);
  // The reported size is used as it is: it must be enough, and the record must fill it exactly.
  const auto whole = read(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, needed, &error);
  EXPECT_EQ(ERROR_SUCCESS, error);
  EXPECT_EQ(needed, whole.size());
}

// A log tells whether it is full: once its records fill its maximum size, a record written drops
// its oldest one. Only that level of information is offered.
TEST_F(EventLogTest, ALogTellsWhetherItIsFull) {
  UniqueHandle log(OpenEventLogA(nullptr, "System"));
  ASSERT_TRUE(log);
  // Starts at 9 so that the 0 expected below can only have been written by the call.
  EVENTLOG_FULL_INFORMATION full{9};
  DWORD needed = 0;
  ASSERT_TRUE(GetEventLogInformation(log.get(), EVENTLOG_FULL_INFO, &full, sizeof full, &needed));
  EXPECT_EQ(needed, sizeof full);
  EXPECT_EQ(full.dwFull, 0u);
  UniqueHkey key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System", 0,
                                         KEY_SET_VALUE, key.put()));
  // The log was opened before this change, and the same handle is asked again below, so the new
  // maximum must also apply to logs that are already open.
  const DWORD size = 16 * 1024;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), 4));
  // Even with narrow characters a record takes over 200 bytes: a header of 56, strings of 109, a
  // source name of 24 and a SID of 28. A hundred of them exceed the 16384 bytes, so the oldest
  // have to go.
  for (int i = 0; i < 100; ++i) writeClassicRecords("System", {classicSystemEvent(7036, std::string(100, 'x'))});
  ASSERT_TRUE(GetEventLogInformation(log.get(), EVENTLOG_FULL_INFO, &full, sizeof full, &needed));
  EXPECT_EQ(full.dwFull, 1u);
  EXPECT_FALSE(GetEventLogInformation(log.get(), 1, &full, sizeof full, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  // One byte less than the structure needs is already too small.
  EXPECT_FALSE(GetEventLogInformation(log.get(), EVENTLOG_FULL_INFO, &full, sizeof full - 1, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(EventLogTest, AClearedLogIsReportedUntilOpenedAgainAndNoticesAreSent) {
  writeClassicRecords("Application", {classicSystemEvent(7036, "a")});
  UniqueHandle log(OpenEventLogA(nullptr, "Application"));
  // A manual-reset event that starts unsignalled. It is registered after the first write, so only
  // the second write can set it.
  UniqueHandle changed(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(NotifyChangeEventLog(log.get(), changed.get()));
  writeClassicRecords("Application", {classicSystemEvent(7036, "b")});
  // The limit of ten seconds turns a lost notice into a failure instead of a hang.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(changed.get(), 10000));

  ASSERT_EQ(ERROR_SUCCESS, sim::EventStore::instance().clear("Application"));
  DWORD error = 0;
  // The handle dates from before the clearing and reports that for reads and for queries; only a
  // newly opened one works again.
  read(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, 0x10000, &error);
  EXPECT_EQ(ERROR_EVENTLOG_FILE_CHANGED, error);
  DWORD oldest = 0;
  EXPECT_FALSE(GetOldestEventLogRecord(log.get(), &oldest));
  log.reset(OpenEventLogA(nullptr, "Application"));
  // Starts at 9 so that the count of 0 must come from the call.
  DWORD count = 9;
  ASSERT_TRUE(GetOldestEventLogRecord(log.get(), &oldest));
  ASSERT_TRUE(GetNumberOfEventLogRecords(log.get(), &count));
  EXPECT_EQ(1u, oldest);  // an empty log: the number its next record gets
  EXPECT_EQ(0u, count);
  read(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x10000, &error);
  EXPECT_EQ(ERROR_HANDLE_EOF, error);

  // A name that is no log opens Application; the injected read errors reach the caller.
  UniqueHandle other(OpenEventLogA(nullptr, "No Such Log"));
  ASSERT_TRUE(other);
  // The log stays the same while the codes change, so each error seen must be the injected one and
  // not a result of the log's own state.
  for (const DWORD code : {ERROR_INSUFFICIENT_BUFFER, ERROR_EVENTLOG_FILE_CORRUPT, ERROR_EVENTLOG_FILE_CHANGED,
                           ERROR_INVALID_PARAMETER, ERROR_HANDLE_EOF, RPC_S_UNKNOWN_IF}) {
    Velun::test::injectFault("ReadEventLogA", code);
    read(other.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, 0x10000, &error);
    EXPECT_EQ(code, error);
  }
}

TEST_F(EventLogTest, EveryStandardLogHasItsKeyAndItsFile) {
  // What a reader checks before it opens a log: the service key, its File value, the file.
  for (const char* name : {"Application", "Security", "System", "Directory Service", "DNS Server", "DFS Replication",
                           "File Replication Service"}) {
    UniqueHkey key;
    const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + name;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put())) << name;
    char file[MAX_PATH];
    // The size goes in as the room available and comes back as the length used, so it is set anew
    // for each log.
    DWORD size = sizeof(file);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.get(), "File", nullptr, nullptr, reinterpret_cast<BYTE*>(file), &size));
    char expanded[MAX_PATH];
    // The File value may contain environment variables, which must be expanded before the path is
    // mapped to the file on the host.
    ASSERT_GT(ExpandEnvironmentStringsA(file, expanded, MAX_PATH), 0u);
    EXPECT_TRUE(std::filesystem::exists(toNativePath(expanded))) << expanded;
  }
  // This channel has its key in another branch than the classic logs. The slash belongs to the
  // key's name, since only backslashes separate registry keys.
  UniqueHkey channel;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\"
                                         "Microsoft-Windows-PowerShell/Operational",
                                         0, KEY_READ, channel.put()));
}

// A log named to the event-log service through the registry has its file as soon as its File
// value is written; a File value elsewhere, or a path outside the host, makes nothing.
TEST_F(EventLogTest, ALogWrittenIntoTheRegistryGetsItsFile) {
  const std::string service = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  // The process number in the name keeps test runs at the same time from using the same file.
  const std::string outside = (std::filesystem::temp_directory_path() /
                               ("velun-outside-" + std::to_string(::getpid()) + ".evtx")).string();
  // The first two are logs directly under the service key, one of them in a folder of its own. The
  // third path leads out of the simulated host. The last key lies one level deeper, below
  // Application, which makes it an event source and not a log.
  const struct {
    std::string key;
    std::string file;
    bool made;
  } cases[] = {
      {service + "Velun Created", "%SystemRoot%\\System32\\Winevt\\Logs\\Velun Created.evtx", true},
      {service + "Velun Nested", "C:\\Velun\\Logs\\nested.evtx", true},
      {service + "Velun Outside", "Z:" + outside, false},
      {service + "Application\\Velun Source", "%SystemRoot%\\System32\\Winevt\\Logs\\Velun Source.evtx", false},
  };
  for (const auto& c : cases) {
    UniqueHkey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             key.put(), nullptr));
    // The value name is in lower case on purpose, as registry names ignore case. The length
    // includes the terminating null.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), "file", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(c.file.c_str()),
                                            static_cast<DWORD>(c.file.size() + 1)));
    char expanded[MAX_PATH];
    ASSERT_GT(ExpandEnvironmentStringsA(c.file.c_str(), expanded, MAX_PATH), 0u);
    // Nothing opens the log or writes to it in between, so the file must come from setting the
    // value alone.
    EXPECT_EQ(c.made, GetFileAttributesA(expanded) != INVALID_FILE_ATTRIBUTES) << c.key;
  }
  // Removes the file in case it was made after all, so that it does not stay behind outside the
  // host.
  std::filesystem::remove(outside);
}

// The program's own event source, with its message table, read back through the log and
// formatted the way the classic reader formats it.
const MESSAGE_TABLE_ENTRY kTestProgramMessages[] = {
    {100, "The %1 service was installed.\r\n"},
    {105, "The service was started.\r\n"},
    {107, "Debug: %1\r\n"},
};
// An object at namespace scope is built before the tests run and lasts until the program ends, so
// the table exists whenever the source below needs it.
const ProgramMessageTable kProgramMessages(kTestProgramMessages);

TEST_F(EventLogTest, TheEventSourceWritesIntoApplicationWithTheProgramsMessages) {
  char program[MAX_PATH];
  // The test program is its own message file: its path goes into the registry here and is used
  // again below to load the module.
  ASSERT_GT(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
  UniqueHkey key;
  // The place of the key below Application is what assigns the source's events to that log.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VELUN",
                                           0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                                          reinterpret_cast<const BYTE*>(program), static_cast<DWORD>(strlen(program) + 1)));
  HANDLE source = RegisterEventSourceA(nullptr, "VELUN");
  ASSERT_NE(nullptr, source);
  LPCSTR texts[] = {"VELUN"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 100, nullptr, 1, 0, texts, nullptr));
  // 0xC0000068 carries error severity in its upper bits and 104 below them. The table has no
  // message 104, yet the event must be recorded with its full identifier, 3221225576.
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0xC0000068, nullptr, 0, 0, nullptr, nullptr));
  ASSERT_TRUE(DeregisterEventSource(source));
  // The handle is used up by the first call, so a second one has to fail.
  EXPECT_FALSE(DeregisterEventSource(source));

  UniqueHandle log(OpenEventLogA(nullptr, "Application"));
  const auto bytes = read(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x10000);
  const auto lines = decodeClassicRecords(bytes);
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("\"EventID\": 100"));
  EXPECT_NE(std::string::npos, lines[0].find("\"Strings\": [\"VELUN\"]"));
  EXPECT_NE(std::string::npos, lines[1].find("\"EventID\": 3221225576"));
  EXPECT_NE(std::string::npos, lines[1].find("\"EventType\": 1"));

  // Another process finds the program's table by its path: it was published with the source.
  EXPECT_TRUE(sim::messages::hasModule(program));
  HMODULE module = LoadLibraryExA(program, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(nullptr, module);
  const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(bytes.data());
  // The offset counts from the start of the record, and the first record starts the buffer. The
  // pointer reaches into those bytes, so they must outlive the formatting.
  const char* insert = reinterpret_cast<const char*>(bytes.data()) + record->StringOffset;
  // With the argument-array flag the inserts are passed as pointer-sized values, not as a variable
  // argument list.
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert)};
  char* text = nullptr;
  // The call allocates the text and stores its address through the pointer, hence the cast of
  // &text; LocalFree releases it. The module's table is searched before the system's.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 module, record->EventID, 0x400, reinterpret_cast<LPSTR>(&text), 0, args);
  ASSERT_GT(n, 0u);
  EXPECT_EQ("The VELUN service was installed.\r\n", std::string(text, n));
  LocalFree(text);
  EXPECT_TRUE(FreeLibrary(module));
}

// A classic reader's formatting of a Security record: the message, category and parameter files
// named by the source's key, loaded as data, each giving its part of the text.
TEST_F(EventLogTest, ASecurityRecordIsFormattedFromTheSourcesMessageFiles) {
  // The order of the values counts, not their names: a message refers to them by position, and the
  // classic record keeps only the strings.
  writeClassicRecords(
      "Security",
      {"<Event><System><Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>4663</EventID><Version>1</Version>"
       "<Level>0</Level><Task>12800</Task><Keywords>0x8020000000000000</Keywords></System><EventData>"
       "<Data Name='SubjectUserSid'>S-1-5-21-1-2-3-500</Data><Data Name='SubjectUserName'>alice</Data>"
       "<Data Name='SubjectDomainName'>CORP</Data><Data Name='SubjectLogonId'>0x3e7c4</Data>"
       "<Data Name='ObjectServer'>Security</Data><Data Name='ObjectType'>File</Data>"
       "<Data Name='ObjectName'>C:\\Data\\report.docx</Data><Data Name='HandleId'>0x1a8</Data>"
       "<Data Name='AccessList'>%%4417</Data><Data Name='AccessMask'>0x2</Data><Data Name='ProcessId'>0x4d8</Data>"
       "<Data Name='ProcessName'>C:\\Windows\\explorer.exe</Data><Data Name='ResourceAttributes'>-</Data>"
       "</EventData></Event>"});
  UniqueHandle log(OpenEventLogA(nullptr, "Security"));
  const auto bytes = read(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x10000);
  ASSERT_FALSE(bytes.empty());
  const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(bytes.data());
  // The source name follows directly after the fixed header and ends with a null.
  const char* source = reinterpret_cast<const char*>(bytes.data()) + sizeof(EVENTLOGRECORD);
  std::vector<DWORD_PTR> inserts;
  // The strings lie one behind the other, each ending with a null, so the next one starts strlen +
  // 1 further on. The record's count ends the loop, as the bytes themselves have no end mark.
  for (const char* s = reinterpret_cast<const char*>(bytes.data()) + record->StringOffset;
       inserts.size() < record->NumStrings; s += strlen(s) + 1) {
    inserts.push_back(reinterpret_cast<DWORD_PTR>(s));
  }

  UniqueHkey key;
  // The source name read from the record selects the key, so a wrong name in the record would show
  // up here.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                         (std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security\\") + source).c_str(),
                                         0, KEY_READ, key.put()));
  // Follows the steps of a classic reader: take the file named by the value, expand its variables,
  // and load it as data only.
  const auto moduleNamed = [&](const char* value) {
    char file[MAX_PATH];
    DWORD size = sizeof(file);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.get(), value, nullptr, nullptr, reinterpret_cast<BYTE*>(file), &size));
    char path[MAX_PATH];
    EXPECT_GT(ExpandEnvironmentStringsA(file, path, MAX_PATH), 0u);
    return LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  };
  // Without arguments the inserts must be ignored, otherwise the call would look for values that
  // are not there. A failed call returns 0 characters and so gives an empty string.
  const auto format = [](HMODULE module, DWORD id, const DWORD_PTR* args) {
    char text[4096];
    const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                        (args != nullptr ? FORMAT_MESSAGE_ARGUMENT_ARRAY : FORMAT_MESSAGE_IGNORE_INSERTS);
    const DWORD n = FormatMessageA(flags, module, id, 0, text, sizeof text, const_cast<DWORD_PTR*>(args));
    return std::string(text, n);
  };
  HMODULE messages = moduleNamed("EventMessageFile");
  HMODULE categories = moduleNamed("CategoryMessageFile");
  HMODULE parameters = moduleNamed("ParameterMessageFile");
  ASSERT_TRUE(messages != nullptr && categories != nullptr && parameters != nullptr);

  const std::string message = format(messages, record->EventID, inserts.data());
  EXPECT_TRUE(message.starts_with("An attempt was made to access an object.\r\n")) << message;
  EXPECT_NE(std::string::npos, message.find("\tObject Name:\t\tC:\\Data\\report.docx\r\n")) << message;
  // The formatting leaves %%4417 as it is. A reader has to look the number up in the parameter
  // file itself, which is done below.
  EXPECT_NE(std::string::npos, message.find("\tAccesses:\t\t%%4417\r\n")) << message;
  // The record's category is the task of the XML, 12800, and is looked up in a file of its own.
  EXPECT_EQ("File System", format(categories, record->EventCategory, nullptr));
  EXPECT_EQ("WriteData (or AddFile)", format(parameters, 4417, nullptr));
  // An id the module lacks falls back to the system's table, then fails.
  char system[256];
  // The system's own text is fetched for comparison, so the test does not depend on its wording.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, system, sizeof system, nullptr);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(system, n), format(parameters, ERROR_ACCESS_DENIED, nullptr));
  // Neither the module nor the system has this identifier, so the text is empty and the last error
  // tells why.
  EXPECT_EQ("", format(parameters, 0x7FFF0000, nullptr));
  EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, GetLastError());
  for (HMODULE m : {messages, categories, parameters}) EXPECT_TRUE(FreeLibrary(m));
}

}  // namespace
}  // namespace win
