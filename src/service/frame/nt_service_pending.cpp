// Placeholders of the silent-install export, the audit-entry repair and the USB device notices
// until their own files land: each job fails and each notice is dropped.
#include <ostream>
#include <string>

#include "service/frame/nt_service.h"

bool CNTService::ExportSilentInstall(int, char**, int) { return false; }
bool CNTService::RegToSilentInstall(const std::string&, std::ostream&, Velun::SettingsPTreeSource&) { return false; }
