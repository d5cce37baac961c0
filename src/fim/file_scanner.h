// The scanner of a file scan directive: on a worker thread of its own it walks the directory tree
// the directive names and records every regular file its filters accept and its exclusions do
// not reject (links are not followed and not recorded): content checksum, path, identity, size,
// times, attributes and owner.
//
// A file that cannot be read is recorded all the same (its checksum "Unreadable"); the files a
// scan could not read are said once per scan (UnreadableFiles).
//
// A part of the tree the walk could not see (a directory it cannot list, an entry it cannot
// examine) keeps its baseline entries in the scan, so the comparison reports nothing there,
// neither deleted nor changed, while the rest of the tree is compared as usual.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "fim/file_checksum.h"
#include "fim/store/scan.h"
#include "fim/scanner.h"
#include "fim/unreadable_files.h"
#include "filewalk/file_system_observer.h"

namespace FIM {

class FileScanDirective;
class FileStore;

// The entry of one file: its checksum (read with the given state), then its file information;
// the size and time of the walk only where that information cannot be had. What could not be
// read is noted in `unreadable`.
ScanEntry readFileEntry(const std::string& path, FileChecksum& checksum, UnreadableFiles& unreadable);

// The file flavour of a scan: the recorder of the walk.
class FileSystemScan : public Scan,
                       public Velun::FileSystemListener,
                       public Velun::PathRecorder,
                       public std::enable_shared_from_this<FileSystemScan> {
 public:
  // An exclusions text that does not compile is ignored. Files that cannot be read are noted in
  // `unreadable`, which the scanner says at the end of the walk.
  FileSystemScan(std::shared_ptr<FileStore> store, const std::string& exclusions,
                 std::shared_ptr<UnreadableFiles> unreadable);
  ~FileSystemScan() override;

  // Records a regular file that is no link; false only when an entry could not be stored.
  bool record(const Velun::PathEntry& entry) override;
  bool recordWalked(const Velun::WalkedEntry& entry) override;
  // Puts the baseline entries of the parts the walk skipped into the scan.
  bool keepUnseen() override;

  void onPathError(const std::string& path, const std::error_code& error) override;
  void onPathSkipped(const std::string& path, const std::error_code& error) override;
  void onScanFailed(Velun::FileSystemObserver& observer, const std::error_code& error) override;
  bool walkFailed() const { return walkFailed_; }

 private:
  std::shared_ptr<FileStore> fileStore_;
  std::unique_ptr<boost::regex> exclusion_;
  FileChecksum checksum_;
  std::shared_ptr<UnreadableFiles> unreadable_;
  // The parts of the tree the walk did not see.
  std::vector<std::string> unseen_;
  bool walkFailed_ = false;
};

class FileScanner : public Scanner,
                    public Velun::FileSystemObserver,
                    public std::enable_shared_from_this<FileScanner> {
 public:
  // Throws boost::regex_error when the directive's patterns do not compile.
  FileScanner(const std::shared_ptr<FileScanDirective>& directive, std::shared_ptr<FileStore> store);

  // Starts one scan on a new worker thread (std::bad_weak_ptr when not held by a shared
  // pointer, std::system_error when no thread can be made).
  void start() override;
  // Ends a running walk at its next entry and aborts the store: a stopped scanner is not reused.
  void stop() override;

 private:
  void run(const std::shared_ptr<FileSystemScan>& scan);

  // The files the scans could not read, from one scan to the next (one scan runs at a time).
  std::shared_ptr<UnreadableFiles> unreadable_;
};

}  // namespace FIM
