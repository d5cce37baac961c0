// The "-s" and "-r" jobs: the audit-entry repair of a folder (the command line gives it the
// system's Windows folder, Velun::systemWindowsFolder()). The walk is in audit_repair.cpp.
#include <iostream>
#include <string>

#include "program/frame/audit_repair.h"
#include "program/frame/nt_service.h"

bool CNTService::RepairWindowsSacls(const std::string& folder, int direction) {
  const auto way = direction == 1 ? Velun::AuditRepairDirection::EveryoneToAnonymous
                                  : Velun::AuditRepairDirection::AnonymousToEveryone;
  const bool walked = Velun::repairAuditEntries(folder, way, std::cout);
  std::cout.flush();
  return walked;
}
