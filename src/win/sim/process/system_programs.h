// The system programs of the simulated host: stand-ins under C:\Windows\system32 for the Windows
// programs the agent runs. Each is a small script that runs the matching command of the host's
// control tool, velun-host (found through $VELUN_HOST_TOOL, else the build's own), so a program
// the agent starts works on the host's state like the real one works on Windows'.
#pragma once

#include <filesystem>

namespace win::sim {

// Writes the stand-ins that are missing or out of date; once per process. Failures leave the
// program missing, which the start of it then reports.
void installSystemPrograms() noexcept;

// The local path of a stand-in ("auditpol.exe").
std::filesystem::path systemProgramPath(const char* name);

}  // namespace win::sim
