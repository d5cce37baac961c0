/*
 * Divides by 1024 until the count is below that or the units end at ZB: 1536 becomes 1.5 and
 * prints as "1.5kB".
 */
#include "platform/common/byte_size.h"

#include <cstdio>

namespace Velun {

std::string formatByteSize(double bytes) {
  if (bytes > 0 && bytes < 1) return "<1B";
  static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
  constexpr int maxUnit = 7;
  int unit = 0;
  while (bytes >= 1024 && unit < maxUnit) {
    bytes /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.4g%s", bytes, units[unit]);
  return text;
}

}  // namespace Velun
