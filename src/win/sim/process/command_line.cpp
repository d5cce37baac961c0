/*
 * Cuts one command line into arguments in a single pass from left to right. The program name is
 * read first, under simpler rules; a loop then reads the other arguments and weighs each run of
 * backslashes by the character that follows it.
 */
#include "win/sim/process/command_line.h"

namespace win::sim {

namespace {

bool isCommandLineBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size() && isCommandLineBlank(line[i])) ++i;
  if (i >= line.size()) return args;
  // The program: quotes group, nothing is escaped.
  std::string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !isCommandLineBlank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  args.push_back(std::move(program));
  while (true) {
    while (i < line.size() && isCommandLineBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !isCommandLineBlank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      // Three backslashes and a quote give one backslash and a literal quote (3 / 2 = 1, remainder
      // 1); two and a quote give one backslash and switch the grouping.
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || !isCommandLineBlank(line[i]))) arg += line[i++];
      }
    }
    // Pushed even when empty, so a lone "" yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace win::sim
