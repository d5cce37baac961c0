// Copies a baseline database's write-ahead log back into the database on a thread and connection
// of its own once the log has grown, instead of inside the commit that grew it: a scan's thread
// never waits for the disk synchronisation that a checkpoint makes. The checkpoints are the
// passive ones SQLite makes by itself after a commit, at the same size of the log, so the
// database is exactly as safe on disk as before; they only run elsewhere.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Velun {
class VelunSQLite;
}

namespace FIM {

class StoreCheckpointer {
 public:
  // The log size, in pages, at which SQLite would checkpoint by itself.
  static constexpr int PAGES = 1000;

  // Checkpoints the database at the path (a Windows path) on a connection of its own, opened on
  // its thread, which starts with the first request.
  explicit StoreCheckpointer(std::string path);
  // Lets a pass in progress end and joins the thread.
  ~StoreCheckpointer();
  StoreCheckpointer(const StoreCheckpointer&) = delete;
  StoreCheckpointer& operator=(const StoreCheckpointer&) = delete;

  // Asks for a checkpoint soon; called from inside a commit, so it only wakes the thread.
  void request();
  // Hands the checkpoints of the connection's commits to this checkpointer (which the
  // connection keeps alive).
  static void attach(Velun::VelunSQLite& connection, const std::shared_ptr<StoreCheckpointer>& checkpointer);

 private:
  void run();

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace FIM
