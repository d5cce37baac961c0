// The "-x" job: the silent-install export (silent_export.cpp), on the process's own console.
#include <memory>
#include <ostream>
#include <string>

#include "program/frame/nt_service.h"
#include "program/frame/silent_export.h"
#include "settings/agent/agent_settings.h"

bool CNTService::ExportSilentInstall(int argc, char** argv, int switchIndex) {
  const auto console = Velun::makeStandardConsole();
  return Velun::runSilentInstallExport(argc, argv, switchIndex, *console);
}

// Fills in the frame's own settings, which decide the values that count as encrypted. The exported
// tree has to be filled before this call, because encrypted values and the agent key are looked up
// there.
bool CNTService::RegToSilentInstall(const std::string& section, std::ostream& out, Velun::SettingsPTreeSource& exported) {
  return Velun::writeSilentInstallSection(section, out, exported, getSettings());
}
