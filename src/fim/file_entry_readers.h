// The reading of a file scan's files for their entries (content checksum and file information)
// on a few helper threads beside the walk, which hand the entries back in the order the files
// were given: the scan records exactly what one reader would, in the same order, and the walk
// and the store writes stay on the scan's own thread. At most WINDOW files are in hand at once.
//
// Used by the scan's thread only; the helpers touch nothing but their own slots.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fim/store/scan_records.h"

namespace FIM {

class FileChecksum;

class FileEntryReaders {
 public:
  static constexpr std::size_t WINDOW = 128;
  // Reads one file (Windows path) with the reader's own checksum state.
  using Read = std::function<ScanEntry(const std::string& path, FileChecksum& checksum)>;
  // Takes one entry in order; false stops the scan.
  using Take = std::function<bool(ScanEntry&&)>;

  // With no helpers every file is read at once, on the caller's thread.
  FileEntryReaders(unsigned helpers, Read read);
  // Stops the helpers; the files in hand are dropped (one being read is read to its end).
  ~FileEntryReaders();
  FileEntryReaders(const FileEntryReaders&) = delete;
  FileEntryReaders& operator=(const FileEntryReaders&) = delete;

  // Hands over a file; passes on the entries that are ready first, and waits while the window is
  // full. False when take refused an entry.
  bool add(std::string path, const Take& take);
  // Waits for every file handed over and passes on their entries; false when take refused one.
  // An error thrown while a file was read reaches the caller of add or finish as
  // std::runtime_error.
  bool finish(const Take& take);

  // The helpers for a scan on this machine: one core is left to the walk and the store.
  static unsigned helpersForThisMachine();

 private:
  struct Slot {
    std::string path;
    ScanEntry entry;
    // What went wrong while the file was read (an error the reading threw).
    std::string failure;
    bool ready = false;
  };
  void help();
  // Passes on the ready entries at the head; with `all`, waits for each one handed over.
  bool passOn(const Take& take, bool all);

  Read read_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  // Files handed over, claimed by a helper, passed on; slot of file n is n % WINDOW.
  std::uint64_t added_ = 0;
  std::uint64_t claimed_ = 0;
  std::uint64_t head_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
  std::unique_ptr<FileChecksum> ownChecksum_;
};

}  // namespace FIM
