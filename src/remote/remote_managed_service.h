// What the management-console client asks of the agent service that owns it. The service
// implements it; the client holds it by reference for its whole life.
#pragma once

#include <stdexcept>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "settings/store/config_error.h"

namespace Velun {

class Version;

// The received document could not be imported at all (the service has logged why): the update
// failed as a whole, and the remote key is unchanged.
class ConfigurationNotImported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RemoteManagedService {
 public:
  virtual ~RemoteManagedService() = default;

  // Imports a configuration received from the console (a tree of settings sections) into the
  // "Remote" settings source and stores it there; the live settings take it at their next load.
  // The answer is the import's own errors and, when storing failed, a save error
  // (ConfigError::SAVE_FAILED): empty means the values were accepted and stored. Throws
  // ValidationException when the document is refused as a whole, ConfigurationNotImported when
  // it could not be imported at all; the client reports either as a failed update. The console's interface
  // version is passed for services that read older documents.
  virtual std::vector<ConfigError> applyRemoteConfiguration(const boost::property_tree::ptree& configuration,
                                                            const Version& consoleApiVersion) = 0;

  // Asks the service thread to stop and start the service components (this client among them)
  // with freshly loaded settings. Returns at once: it is called on the client's own thread,
  // which the restart stops and joins, and it must not hold up a service that is stopping.
  virtual void restartCore() = 0;
};

}  // namespace Velun
