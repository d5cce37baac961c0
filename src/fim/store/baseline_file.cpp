/*
 * Moves a damaged database out of the way by renaming it, and clears the side files that belong to
 * it. setAside() wraps moveAside() to turn exceptions into a false with a reason. moveAside()
 * claims a name by the rename itself, which refuses a taken one, so no gap lies between a test and
 * the move. The companions follow only once the database has its new name, because theirs are
 * built from it.
 */
#include "fim/store/baseline_file.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/timing.h"
#include "fim/error_text.h"
#include "win/error.h"
#include "win/file_io.h"
#include "win/file_system.h"

namespace FIM {

namespace {

namespace fs = std::filesystem;

// Names tried after the first one that is taken (several set-asides within one second).
constexpr int kAsideNames = 100;

// Passing through char8_t makes the bytes read as UTF-8 rather than in the platform's narrow
// encoding.
std::u16string baselineWide(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end())).u16string();
}

bool baselineExists(const std::string& path) {
  std::error_code error;
  // Looks at the name itself without following a link, so a link whose target is gone still counts
  // as present.
  return fs::exists(fs::symlink_status(win::toNativePath(path), error));
}

// Moves without replacing; the Windows error code, ERROR_SUCCESS when moved.
win::DWORD baselineMove(const std::string& from, const std::string& to) {
  if (win::MoveFileExW(baselineWide(from).c_str(), baselineWide(to).c_str(), 0)) return win::ERROR_SUCCESS;
  return win::GetLastError();
}

std::string baselineAsideStem(const std::string& path) {
  const auto now = std::chrono::floor<std::chrono::seconds>(Velun::timing::now());
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{now - days};
  char text[32];
  // At 04:05:06 UTC the text ends in "T040506Z". It has no colons, which a Windows file name
  // cannot hold, and two calls within one second get the same stem.
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return path + ".damaged-" + text;
}

}  // namespace

bool BaselineFile::isEmpty(const std::string& path) {
  std::error_code error;
  const fs::path native = win::toNativePath(path);
  const auto status = fs::symlink_status(native, error);
  if (error || !fs::exists(status)) return true;
  // Only a regular file can count as empty here: a directory or link at the path gives false, and
  // so does a size query that fails.
  return fs::is_regular_file(status) && fs::file_size(native, error) == 0 && !error;
}

bool BaselineFile::setAside(const std::string& path, std::string& asideName, std::string& error) {
  try {
    return moveAside(path, asideName, error);
  } catch (const std::exception& failure) {
    // A path the conversion to UTF-16 refuses, or a file system that fails to answer.
    error = failure.what();
    return false;
  }
}

bool BaselineFile::moveAside(const std::string& path, std::string& asideName, std::string& error) {
  const std::string stem = baselineAsideStem(path);
  asideName.clear();
  // n runs from 1 to 100: the bare stem, then "-2" up to "-100". Only a taken name leads to
  // another try; other errors end the search at once. asideName doubles as the found flag, which
  // is why it is cleared first.
  for (int n = 1; n <= kAsideNames && asideName.empty(); ++n) {
    const std::string candidate = n == 1 ? stem : stem + "-" + std::to_string(n);
    const win::DWORD code = baselineMove(path, candidate);
    if (code == win::ERROR_SUCCESS) {
      asideName = candidate;
    } else if (code != win::ERROR_ALREADY_EXISTS) {
      error = errorText(code);
      return false;
    }
  }
  if (asideName.empty()) {
    error = "every name for it is taken";
    return false;
  }
  // The database has already moved by now, so a false from this loop comes with asideName filled,
  // while the returns above leave it empty. Each companion keeps its suffix on the new name and so
  // stays matched to its database.
  for (const char* companion : COMPANIONS) {
    const std::string from = path + companion;
    if (baselineExists(from) && baselineMove(from, asideName + companion) != win::ERROR_SUCCESS) {
      // A log or journal left beside the new database would be read into it.
      if (!clearCompanion(from, error)) return false;
    }
  }
  return true;
}

bool BaselineFile::clearCompanions(const std::string& path, std::string& error) {
  for (const char* companion : COMPANIONS) {
    if (!clearCompanion(path + companion, error)) return false;
  }
  return true;
}

bool BaselineFile::clearCompanion(const std::string& path, std::string& error) {
  std::error_code removeError;
  fs::remove(win::toNativePath(path), removeError);
  // Success is judged by absence, not by what remove reported, so a companion that was never there
  // passes.
  if (!baselineExists(path)) return true;
  error = path + " could not be removed: " + removeError.message();
  return false;
}

}  // namespace FIM
