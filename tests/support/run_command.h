// Runs a shell command for a test and gives what it printed on its standard output, without the
// final line feeds. Tests use it to ask independent tools (Python's libraries, openssl) for
// reference values.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace Velun::test {

inline std::string runCommand(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  std::array<char, 512> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A one-line script run by Debian's interpreter (/usr/bin/python3), where python3-cryptography
// is installed; the script must not contain double quotes.
inline std::string runPython(const std::string& script) {
  return runCommand("/usr/bin/python3 -c \"" + script + "\" 2>&1");
}

}  // namespace Velun::test
