// File names with each odd byte, beside the names they could be mistaken for, and how the log
// module's events show them: "<xNN>" for a byte that is no UTF-8, for "<", and (where a line would
// carry it raw) for a control character. The unit and whole-process tests of the log events
// check the same table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Velun::test {

struct OddFileName {
  std::string file;
  std::string shown;      // in a delimited field, CEF and LEEF
  std::string shownJson;  // the JSON string's value
};

inline const std::vector<OddFileName>& oddFileNames() {
  static const std::vector<OddFileName> names = {
      {"bad\xFFname.log", "bad<xff>name.log", "bad<xff>name.log"},
      {"bad\xFEname.log", "bad<xfe>name.log", "bad<xfe>name.log"},
      {"bad\xEF\xBF\xBDname.log", "bad\xEF\xBF\xBDname.log", "bad\xEF\xBF\xBDname.log"},
      {"cut\xE4\xB8name.log", "cut<xe4><xb8>name.log", "cut<xe4><xb8>name.log"},
      {"esc\x1Bname.log", "esc<x1b>name.log", "esc\x1Bname.log"},
      {"soh\x01name.log", "soh<x01>name.log", "soh\x01name.log"},
      {"tab\tname.log", "tab<x09>name.log", "tab\tname.log"},
      {"tab name.log", "tab name.log", "tab name.log"},
      {"nl\nname.log", "nl<x0a>name.log", "nl\nname.log"},
      {"nl name.log", "nl name.log", "nl name.log"},
      {"cr\rname.log", "cr<x0d>name.log", "cr\rname.log"},
      {"del\x7Fname.log", "del<x7f>name.log", "del<x7f>name.log"},
      {"lt<x41>name.log", "lt<x3c>x41>name.log", "lt<x3c>x41>name.log"},
      {"ltAname.log", "ltAname.log", "ltAname.log"},
  };
  return names;
}

// A shown name read back to its bytes, each "<xNN>" as its byte.
inline std::string readBackShownName(const std::string& shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown.compare(i, 2, "<x") == 0 && i + 4 < shown.size() && shown[i + 4] == '>') {
      out += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
      i += 4;
    } else {
      out += shown[i];
    }
  }
  return out;
}

}  // namespace Velun::test
