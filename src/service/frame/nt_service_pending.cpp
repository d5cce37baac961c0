// Placeholders of the silent-install export, the audit-entry repair and the USB device notices
// until their own files land: each job fails and each notice is dropped.
#include <ostream>
#include <string>

#include "service/frame/nt_service.h"

bool CNTService::ExportSilentInstall(int, char**, int) { return false; }
bool CNTService::RegToSilentInstall(const std::string&, std::ostream&, Velun::SettingsPTreeSource&) { return false; }
bool CNTService::RepairWindowsSacls(const std::string&, int) { return false; }
void CNTService::RegisterDeviceNotifications() {}
void CNTService::OnDeviceInterfaceEvent(const win::DEV_BROADCAST_HDR*, win::DWORD) {}
void CNTService::GetDeviceId(const win::DEV_BROADCAST_HDR*, win::DWORD, char* output) {
  if (output != nullptr) output[0] = '\0';
}
void CNTService::OnDeviceArrive(const char*, bool) {}
void CNTService::OnDeviceRemove(const char*, bool) {}
