#include "fim/file_scanner.h"

#include <filesystem>

#include <boost/regex.hpp>

#include "fim/error_text.h"
#include "fim/file_scan_directive.h"
#include "fim/store/file_store.h"
#include "filewalk/file_system_filter.h"
#include "platform/common/digest.h"
#include "platform/common/text_conversion.h"
#include "platform/common/wildcard.h"
#include "platform/system.h"
#include "base/logging.h"
#include "win/error.h"
#include "win/file.h"
#include "win/file_system.h"
#include "win/handle.h"

namespace FIM {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<Velun::FileSystemFilter> fileScanFilter(const FileScanDirective& directive) {
  const std::uint32_t features = directive.getFeatures();
  return std::make_shared<Velun::RegularFileSystemFilter>(
      directive.getRootPath(), directive.getDirPattern(), directive.getFilePattern(),
      (features & Velun::FileWatchDirective::RECURSIVE) != 0 ? Velun::FileSystemFilter::RECURSIVE
                                                              : Velun::FileSystemFilter::LINEAR,
      (features & FileScanDirective::CASE_INSENSITIVE) != 0 ? 1 : 0);
}

// Why the root cannot be walked, or nothing when it is a directory that can be listed.
std::optional<std::string> fileScanRootProblem(const std::string& root) {
  const fs::path native = win::toNativePath(root);
  std::error_code error;
  const fs::file_status status = fs::status(native, error);
  if (status.type() == fs::file_type::not_found) return std::string("not found");
  if (error) return error.message();
  if (status.type() != fs::file_type::directory) return std::string("not a directory");
  fs::directory_iterator listing(native, error);
  if (error) return error.message();
  return std::nullopt;
}

}  // namespace

ScanEntry readFileEntry(const std::string& path, FileChecksum& checksum, UnreadableFiles& unreadable) {
  ScanEntry entry;
  const std::u16string wide = Velun::toWide(path);
  // One open serves the content, the facts and the owner (GENERIC_READ includes the rights to
  // read attributes and the security descriptor); sharing everything, the scan neither blocks
  // the file's writers nor is refused by them.
  win::UniqueHandle file(win::CreateFileW(wide.c_str(), win::GENERIC_READ,
                                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  std::uint32_t code = file ? 0 : win::GetLastError();
  // What could not be read of the file, said with the scan's other such files.
  std::string unread;
  if (auto digest = file ? checksum.compute(file.get(), code) : std::nullopt) {
    entry.checksum = std::move(*digest);
  } else {
    // Never the digest of empty input: an unreadable file must not pass for an empty one.
    entry.checksum = CHECKSUM_UNREADABLE;
    unread = "for its checksum: " + errorText(code);
  }
  entry.filename = path;
  entry.nameId = Velun::sha1Hex(path);
  entry.digest = DIGEST_SHA512;
  Velun::System& system = Velun::System::instance();
  Velun::FileInformation information;
  // A file that cannot be opened for reading may still show its facts to an open for them alone.
  if (file ? system.getOpenFileInformation(file.get(), information) : system.getFileInformation(wide, information)) {
    entry.size = static_cast<std::int64_t>(information.size);
    entry.mtime = information.modificationTime;
    entry.inode = static_cast<std::int64_t>(information.fileIndex);
    entry.device = static_cast<std::int64_t>(information.volumeSerial);
    entry.attributes = static_cast<std::int64_t>(information.attributes);
    entry.atime = information.accessTime;
    entry.ctime = information.creationTime;
    if (!information.owner.empty()) entry.owner = std::move(information.owner);
  } else {
    // The walk's own view of the file, asked for only now that nothing better can be had.
    const Velun::PathEntry walked(path);
    entry.size = walked.getSize() == Velun::PathEntry::NO_SIZE ? 0 : static_cast<std::int64_t>(walked.getSize());
    entry.mtime = walked.getLastWriteTime() == Velun::PathEntry::NO_TIME ? 0 : walked.getLastWriteTime();
    entry.identityKnown = false;
    unread += unread.empty() ? "its file information" : "; nor its file information";
  }
  if (!unread.empty()) unreadable.note(path, unread);
  return entry;
}

FileSystemScan::FileSystemScan(std::shared_ptr<FileStore> store, const std::string& exclusions,
                               std::shared_ptr<UnreadableFiles> unreadable)
    : Scan(store), fileStore_(std::move(store)), unreadable_(std::move(unreadable)) {
  if (exclusions.empty()) return;
  try {
    exclusion_ = std::make_unique<boost::regex>(Velun::wildcardToRegex(exclusions, false),
                                                boost::regex_constants::perl | boost::regex_constants::icase);
  } catch (const std::exception&) {
    // Every character of the text but the two wildcards is taken literally, so no text the
    // settings hold fails here: the scan goes on without exclusion, as a failed compile must.
  }
}

FileSystemScan::~FileSystemScan() = default;

bool FileSystemScan::record(const Velun::PathEntry& entry) {
  std::error_code error;
  const fs::file_status own = fs::symlink_status(entry.getNativePath(), error);
  const bool link = own.type() == fs::file_type::symlink;
  return recordWalked({entry.getPath(), entry.getNativePath(), link ? fs::file_type::unknown : own.type(), link});
}

bool FileSystemScan::recordWalked(const Velun::WalkedEntry& walked) {
  // Links are neither followed nor recorded: the scan reports the files of the tree itself.
  if (walked.link || walked.type != fs::file_type::regular) return true;
  if (exclusion_) {
    try {
      const std::string_view name = Velun::fileNameViewOf(walked.path);
      if (boost::regex_match(name.begin(), name.end(), *exclusion_)) return true;
    } catch (const std::exception&) {
      // A name the engine gives up on is not excluded.
    }
  }
  return Scan::record(readFileEntry(walked.path, checksum_, *unreadable_));
}

bool FileSystemScan::keepUnseen() {
  if (unseen_.empty() || getScanId() < 1) return true;
  const Store::Connection& connection = this->connection();
  if (!connection) return false;
  Store::ConnectionLock lock(*connection);
  return fileStore_->keepUnseen(connection, getScanId(), unseen_);
}

void FileSystemScan::onPathError(const std::string& /*path*/, const std::error_code& error) {
  setRootUnavailable(error.message());
}

void FileSystemScan::onPathSkipped(const std::string& path, const std::error_code& /*error*/) {
  unseen_.push_back(path);
}

void FileSystemScan::onScanFailed(Velun::FileSystemObserver& /*observer*/, const std::error_code& /*error*/) {
  walkFailed_ = true;
}

FileScanner::FileScanner(const std::shared_ptr<FileScanDirective>& directive, std::shared_ptr<FileStore> store)
    : Scanner(directive, std::move(store)),
      Velun::FileSystemObserver(directive->getRootPath(), fileScanFilter(*directive), 0),
      unreadable_(std::make_shared<UnreadableFiles>()) {}

void FileScanner::start() {
  setKeepWalking(true);
  auto scan = std::make_shared<FileSystemScan>(std::static_pointer_cast<FileStore>(getStore()),
                                               getDirective()->getExclusions(), unreadable_);
  launch(scan, [self = shared_from_this(), scan] { self->run(scan); });
}

void FileScanner::stop() {
  setKeepWalking(false);
  abortStore();
}

void FileScanner::run(const std::shared_ptr<FileSystemScan>& scan) {
  const std::string& root = getRoot();
  runScan(
      scan,
      [this, &scan, &root] {
        if (const auto problem = fileScanRootProblem(root)) {
          scan->setRootUnavailable(*problem);
          return Walk::STOPPED;
        }
        addListener(scan);
        bool walked = false;
        try {
          walked = Velun::FileSystemObserver::scan(*scan) && !scan->walkFailed();
        } catch (const std::exception& error) {
          VELUN_LOG("Scanner", error) << "The scan of " << root << " failed: " << error.what();
        }
        removeListener(scan);
        unreadable_->say(root);
        return walked ? Walk::COMPLETE : Walk::STOPPED;
      },
      root);
}

}  // namespace FIM
