#include "fim/store/store_checkpointer.h"

#include <utility>

#include "fim/store/velun_sqlite.h"

namespace FIM {

StoreCheckpointer::StoreCheckpointer(std::string path) : path_(std::move(path)) {}

StoreCheckpointer::~StoreCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StoreCheckpointer::request() {
  {
    std::lock_guard lock(mutex_);
    if (requested_ || stopping_) return;
    requested_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void StoreCheckpointer::attach(Velun::VelunSQLite& connection, const std::shared_ptr<StoreCheckpointer>& checkpointer) {
  connection.checkpointElsewhere([checkpointer] { checkpointer->request(); }, PAGES);
}

void StoreCheckpointer::run() {
  std::shared_ptr<Velun::VelunSQLite> connection;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      // Commits made while this pass runs ask for the next one.
      requested_ = false;
    }
    if (!connection) connection = Velun::VelunSQLite::connect(path_);
    if (!connection || !connection->isOpen()) {
      // The database could not be opened now; the next request tries again.
      connection.reset();
      continue;
    }
    // A checkpoint that fails (the database busy, say) leaves the log as it is: the next commit
    // past the size asks again, and the last connection to close checkpoints what is left.
    std::lock_guard held(*connection);
    connection->checkpoint();
  }
}

}  // namespace FIM
