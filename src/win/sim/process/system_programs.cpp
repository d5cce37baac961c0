#include "win/sim/process/system_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "win/sim/host/host_root.h"

#ifndef VELUN_HOST_TOOL_DEFAULT
#define VELUN_HOST_TOOL_DEFAULT "velun-host"
#endif

namespace win::sim {

namespace {

// The text between double quotes of a shell standInScript.
std::string shellQuoted(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// Appended piece by piece: GCC 12's optimiser takes a chain of + on temporaries for a copy out of
// bounds (a fault of that compiler).
std::string standInScript(const char* command) {
  std::string script = "#!/bin/sh\n# A stand-in of the simulated Windows host: velun-host ";
  script += command;
  script += " does this program's work.\nexec \"${VELUN_HOST_TOOL:-";
  script += shellQuoted(VELUN_HOST_TOOL_DEFAULT);
  script += "}\" ";
  script += command;
  script += " \"$@\"\n";
  return script;
}

std::string programContent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written beside the target and renamed into place, so a reader never sees half a standInScript.
void writeStandIn(const std::filesystem::path& path, const std::string& text) {
  if (programContent(path) == text) return;
  const std::string temporary = path.string() + ".new-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0755);
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

std::filesystem::path systemProgramPath(const char* name) { return driveCRoot() / "Windows" / "system32" / name; }

void installSystemPrograms() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      std::error_code ec;
      std::filesystem::create_directories(driveCRoot() / "Windows" / "system32", ec);
      writeStandIn(systemProgramPath("auditpol.exe"), standInScript("auditpol"));
    });
  } catch (...) {
    // The program stays missing; starting it reports that.
  }
}

}  // namespace win::sim
