#include "remote/installer.h"

#include <stdexcept>
#include <vector>

#include "platform/common/text_conversion.h"
#include "remote/hash_store.h"
#include "win/access_rights.h"
#include "win/error.h"
#include "win/file.h"
#include "win/file_io.h"
#include "win/handle.h"
#include "win/process_start.h"

namespace Velun {

std::uint32_t startVerifiedInstaller(const InstallerStart& start, const std::map<std::uint32_t, std::string>& expected) {
  if (expected.empty()) throw std::runtime_error("No digest to check the installer against");
  std::uint32_t kinds = 0;
  for (const auto& [kind, digest] : expected) kinds |= kind;
  const std::u16string path = toWide(start.application);
  // Read sharing only: on Windows nobody may change or replace the file while it is held.
  win::UniqueHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ | win::GENERIC_EXECUTE, win::FILE_SHARE_READ,
                                          nullptr, win::OPEN_EXISTING, 0, nullptr));
  if (!file) throw std::runtime_error("Installer cannot be opened: error " + std::to_string(win::GetLastError()));
  StreamDigests digests(kinds);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    win::DWORD read = 0;
    if (!win::ReadFile(file.get(), buffer.data(), static_cast<win::DWORD>(buffer.size()), &read, nullptr)) {
      throw std::runtime_error("Installer cannot be read: error " + std::to_string(win::GetLastError()));
    }
    if (read == 0) break;
    digests.update(std::string_view(buffer.data(), read));
  }
  if (digests.finish() != expected) throw std::runtime_error("Installer does not match the verified release");
  std::string commandLine = start.commandLine;
  win::STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  win::PROCESS_INFORMATION process{};
  if (!win::CreateProcessA(start.application.c_str(), commandLine.data(), nullptr, nullptr, win::FALSE,
                           win::CREATE_NEW_PROCESS_GROUP, nullptr, start.directory.c_str(), &startup, &process)) {
    return win::GetLastError();
  }
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
  return 0;
}

}  // namespace Velun
