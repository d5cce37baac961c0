#include "fim/file_entry_readers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "fim/file_checksum.h"

namespace FIM {

namespace {

// Helpers beyond these add little: the store's writes on the scan's thread set the pace.
constexpr unsigned kMostHelpers = 3;

}  // namespace

FileEntryReaders::FileEntryReaders(unsigned helpers, Read read) : read_(std::move(read)) {
  if (helpers == 0) {
    ownChecksum_ = std::make_unique<FileChecksum>();
    return;
  }
  slots_.resize(WINDOW);
  helpers_.reserve(helpers);
  try {
    for (unsigned n = 0; n < helpers; ++n) helpers_.emplace_back([this] { help(); });
  } catch (...) {
    // Fewer helpers than asked still read every file; none at all read on the caller's thread.
    if (helpers_.empty()) ownChecksum_ = std::make_unique<FileChecksum>();
  }
}

FileEntryReaders::~FileEntryReaders() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

unsigned FileEntryReaders::helpersForThisMachine() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, kMostHelpers);
}

void FileEntryReaders::help() {
  FileChecksum checksum;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || claimed_ < added_; });
    if (stopping_) return;
    Slot& slot = slots_[claimed_++ % WINDOW];
    lock.unlock();
    // The slot is this helper's alone until it is marked ready.
    try {
      slot.entry = read_(slot.path, checksum);
    } catch (const std::exception& error) {
      slot.failure = "Cannot read " + slot.path + ": " + error.what();
    }
    lock.lock();
    slot.ready = true;
    done_.notify_all();
  }
}

bool FileEntryReaders::add(std::string path, const Take& take) {
  if (helpers_.empty()) return take(read_(path, *ownChecksum_));
  if (!passOn(take, false)) return false;
  {
    std::unique_lock lock(mutex_);
    // Room for one more: the oldest file in hand must have been passed on.
    while (added_ - head_ >= WINDOW) {
      lock.unlock();
      if (!passOn(take, false)) return false;
      lock.lock();
      if (added_ - head_ >= WINDOW) done_.wait(lock, [this] { return slots_[head_ % WINDOW].ready; });
    }
    slots_[added_ % WINDOW].path = std::move(path);
    ++added_;
  }
  work_.notify_one();
  return true;
}

bool FileEntryReaders::finish(const Take& take) { return helpers_.empty() || passOn(take, true); }

bool FileEntryReaders::passOn(const Take& take, bool all) {
  std::unique_lock lock(mutex_);
  while (head_ < added_) {
    Slot& slot = slots_[head_ % WINDOW];
    if (!slot.ready) {
      if (!all) return true;
      done_.wait(lock, [&slot] { return slot.ready; });
    }
    // A file whose reading failed ends the scan as it would have on the scan's own thread.
    if (!slot.failure.empty()) throw std::runtime_error(std::exchange(slot.failure, std::string()));
    ScanEntry entry = std::move(slot.entry);
    slot.ready = false;
    ++head_;
    // The store's write may take a while: the helpers go on meanwhile.
    lock.unlock();
    if (!take(std::move(entry))) return false;
    lock.lock();
  }
  return true;
}

}  // namespace FIM
