/*
 * Lists the host's processes through the Win32 snapshot calls. Creating a snapshot walks /proc
 * once and stores a sorted list of records behind a handle; the First and Next calls then only
 * read that list, so later changes on the host do not show. All four share one template and one
 * read position per snapshot, and differ in whether they rewind and in how they write the name.
 */
#include "win/tlhelp32.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

struct ProcessRecord {
  DWORD id = 0;
  DWORD parentId = 0;
  DWORD threads = 0;
  std::string exeFile;
};

// The read position belongs to the snapshot and not to the caller, so everyone who uses the same
// handle moves it.
struct ProcessSnapshot : HandleObject {
  std::vector<ProcessRecord> processes;
  std::size_t next = 0;
};

// What the process file holds, or as much as could be read: a process that ends while it is read
// fails the read (ESRCH), which ends the text rather than the snapshot.
std::string readProcessFile(const std::filesystem::path& path) {
  // Files under /proc do not tell their length in advance, so the text is read in pieces until the
  // end.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Upper and lower case count as equal. The cast to unsigned char is needed because tolower is
// undefined for negative values.
bool endsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// The program's file name as Windows shows it: the executable's name with ".exe". Kernel
// threads have no program and are left out (empty result).
std::string exeName(const std::filesystem::path& dir) {
  std::error_code ec;
  std::string name = std::filesystem::read_symlink(dir / "exe", ec).filename().string();
  // Linux adds " (deleted)" to the link of a program whose file was removed; "tool (deleted)" ends
  // up as "tool.exe".
  if (const auto deleted = name.rfind(" (deleted)"); !ec && deleted != std::string::npos) name.erase(deleted);
  if (ec || name.empty()) {
    // The link may be unreadable, as for another user's process. The command line then stands in
    // for it: its arguments are separated by zero bytes, and the first names the program.
    const std::string commandLine = readProcessFile(dir / "cmdline");
    const std::string first = commandLine.substr(0, commandLine.find('\0'));
    if (first.empty()) return {};
    name = std::filesystem::path(first).filename().string();
  }
  if (name.empty()) return {};
  return endsWithExe(name) ? name : name + ".exe";
}

bool readStat(const std::filesystem::path& dir, ProcessRecord& record) {
  const std::string stat = readProcessFile(dir / "stat");
  // The command name in parentheses may itself hold blanks and parentheses: fields resume
  // after the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  std::string field;
  // Starts two past the parenthesis, over it and the blank. From "7 (a b) S 1 ..." come the fields
  // "S" and "1". The step at i == stat.size() stores the last field, which no blank follows.
  for (std::size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  // After the name: state, ppid, ... num_threads is the 18th of them.
  if (fields.size() < 18) return false;
  // Counted from 0, the parent's id is field 1 and the thread count field 17. Text that is no
  // number leaves the record's 0 in place.
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), record.parentId);
  std::from_chars(fields[17].data(), fields[17].data() + fields[17].size(), record.threads);
  return true;
}

// Null only when /proc cannot be opened; a process that vanishes during the walk is just left out.
std::unique_ptr<ProcessSnapshot> takeSnapshot() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return nullptr;
  auto snapshot = std::make_unique<ProcessSnapshot>();
  // Incremented with an error code: processes come and go while the folder is walked.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    ProcessRecord record;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), record.id);
    // The whole name must be a number: "1234" is a process, while "self" or "12ab" is not.
    if (error != std::errc() || end != name.data() + name.size()) continue;
    record.exeFile = exeName(entry.path());
    // The process may end between the two reads, so a name alone is not enough to list it.
    if (record.exeFile.empty() || !readStat(entry.path(), record)) continue;  // gone or a kernel thread
    snapshot->processes.push_back(std::move(record));
  }
  // The folder promises no order; sorting by id makes the listing predictable.
  std::sort(snapshot->processes.begin(), snapshot->processes.end(),
            [](const ProcessRecord& a, const ProcessRecord& b) { return a.id < b.id; });
  return snapshot;
}

// The common part of the four listing calls; fill writes the name in the width of the entry type.
template <typename Entry, typename Fill>
BOOL nextProcess(HANDLE handle, Entry* entry, bool first, Fill fill) {
  const auto snapshot = sim::handleAs<ProcessSnapshot>(handle);
  if (snapshot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The caller has to set dwSize to the exact size of the structure before each call. This is
  // checked before the position moves, so a refused call skips no process.
  if (entry == nullptr || entry->dwSize != sizeof(Entry)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) snapshot->next = 0;
  // An empty snapshot ends here on the first call already. The position stays at the end, so
  // further Next calls give the same answer.
  if (snapshot->next >= snapshot->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const ProcessRecord& record = snapshot->processes[snapshot->next++];
  // The reset below clears the whole entry, so that no part of the previous name remains; the size
  // is put back for the caller's next call.
  const DWORD size = entry->dwSize;
  *entry = Entry{};
  entry->dwSize = size;
  entry->th32ProcessID = record.id;
  entry->th32ParentProcessID = record.parentId;
  entry->cntThreads = record.threads;
  entry->pcPriClassBase = 8;  // normal priority class
  fill(*entry, record.exeFile);
  return TRUE;
}

void fillNarrow(PROCESSENTRY32& entry, const std::string& name) {
  // Longer names are cut to MAX_PATH - 1 = 259 characters, which leaves room for the terminator.
  const std::size_t length = std::min<std::size_t>(name.size(), MAX_PATH - 1);
  std::copy_n(name.begin(), length, entry.szExeFile);
  entry.szExeFile[length] = '\0';
}

void fillWide(PROCESSENTRY32W& entry, const std::string& name) {
  const std::u16string wide = sim::utf8To16(name);
  // Converted before it is measured, as the limit counts UTF-16 units here and not bytes.
  const std::size_t length = std::min<std::size_t>(wide.size(), MAX_PATH - 1);
  std::copy_n(wide.begin(), length, entry.szExeFile);
  entry.szExeFile[length] = 0;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
  // Only process lists are offered. Other flags are ignored as long as the process flag is among
  // them.
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (const DWORD fault = sim::faultFor("CreateToolhelp32Snapshot", [] { return std::string(); })) {
    SetLastError(fault);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = takeSnapshot();
  if (!snapshot) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // The snapshot now belongs to its handle.
  return sim::registerHandle(std::move(snapshot));
}

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) { return nextProcess(snapshot, entry, true, fillNarrow); }
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) { return nextProcess(snapshot, entry, false, fillNarrow); }
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return nextProcess(snapshot, entry, true, fillWide); }
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return nextProcess(snapshot, entry, false, fillWide); }

}  // namespace win
