// The silent-install export ("-x"): an INI text from which the agent's installer installs the
// agent unattended with this machine's configuration: the installer's settings, the service
// account with its password, and the agent's settings section by section as the local registry
// key holds them.
//
// The installer reads the file in the forms it shares with the agent: for a service account the
// service password is encrypted (AES256EncryptString, the default IV) under a key made from an
// encryption password the operator types, which the installer recovers from the installation key
// printed on the console, never written to the file; LocalSystem has no password to carry and
// nothing is asked. The exported settings' secrets are encrypted under a fresh agent key that the
// file carries as it is: whoever reads the file reads them, so it is created readable by its
// owner only, whatever the account.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

namespace Velun {

class Settings;
class SettingsPTreeSource;

// The operator's console: where prompts and the installation key go, and where typed secrets
// come from.
class SilentExportConsole {
 public:
  virtual ~SilentExportConsole() = default;
  virtual std::ostream& out() = 0;
  // Reads one line into the buffer (at most size - 1 characters, NUL-terminated; the rest of a
  // longer line is read and dropped). False at the end of the input.
  virtual bool readLine(char* buffer, std::size_t size) = 0;
  // Turns the echo of typed characters off (false) and back on.
  virtual void echo(bool on) = 0;
};

// The process's own console: the standard input and output, the echo switched through the
// console mode of the input handle.
std::unique_ptr<SilentExportConsole> makeStandardConsole();

// Writes the block of one settings section as the local registry key holds it: "[section]" and
// one line per text or number value, sorted. Values the settings keep encrypted, the agent key
// among them, are taken from the exported settings. A value whose name or text would break the
// file's lines is left out and logged. False (nothing written) when the section's key could not
// be read.
bool writeSilentInstallSection(const std::string& section, std::ostream& out, SettingsPTreeSource& exported,
                               const Settings& settings);

// The "-x" job, argv[switchIndex] being the switch. False when the export failed (the output
// could not be written, the settings could not be read, the input ended before the passwords).
bool runSilentInstallExport(int argc, char** argv, int switchIndex, SilentExportConsole& console);

}  // namespace Velun
