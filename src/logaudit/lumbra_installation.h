// The probe for an installation of the maker's older log agent, whose settings the service
// imports once.
#pragma once

#include <string>

#include "platform/win_registry.h"

class LumbraInstallation {
 public:
  // Reads the running program's own file name; a program named "Lumbra.exe" (any case) is the
  // older agent itself. programPath overrides the running program's path (for tests).
  LumbraInstallation();
  explicit LumbraInstallation(const std::string& programPath);

  // False inside the older agent itself; otherwise whether its key can be opened.
  bool isInstalled() const;

 private:
  Velun::WinRegistry key_;
  bool runningAsLumbra_ = false;
};
