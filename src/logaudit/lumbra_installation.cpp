/*
 * Decides whether the older agent's registry key should count as an installation, which it does
 * not when the running program is that agent.
 */
#include "logaudit/lumbra_installation.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "constants/settings_names.h"
#include "win/module.h"
#include "win/registry.h"

namespace {

std::string runningProgramPath() {
  std::vector<char> buffer(win::MAX_PATH);
  for (;;) {
    const win::DWORD length = win::GetModuleFileNameA(nullptr, buffer.data(), static_cast<win::DWORD>(buffer.size()));
    // A path that does not fit is cut off at the buffer size, so a nearly full buffer is doubled
    // and asked again, up to a limit.
    if (length < buffer.size() - 1 || buffer.size() >= 32768) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

bool isLumbraProgram(const std::string& path) {
  std::string name = path.substr(path.find_last_of('\\') == std::string::npos ? 0 : path.find_last_of('\\') + 1);
  // The cast matters: tolower is undefined for negative char values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "lumbra.exe";
}

}  // namespace

LumbraInstallation::LumbraInstallation() : LumbraInstallation(runningProgramPath()) {}

LumbraInstallation::LumbraInstallation(const std::string& programPath)
    : key_(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\" + Velun::TEXT_MAKER_NAME + "\\Lumbra"),
      runningAsLumbra_(isLumbraProgram(programPath)) {}

bool LumbraInstallation::isInstalled() const { return !runningAsLumbra_ && key_.keyExists(); }
