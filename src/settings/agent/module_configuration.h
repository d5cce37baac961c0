// The configuration of one monitoring module, driven by the agent settings at the fixed points of
// their life: clear at the start of a load, load after it, reload before a save, the source
// filter during the merge, validate and upgrade on each layer, and clone when the settings are
// copied. Lock order: the settings store's mutex first, the module's mutex second.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

#include "settings/store/settings.h"

namespace Velun {

class SettingsLayer;

class Configuration : public boost::lockable_adapter<boost::mutex> {
 public:
  using Lock = std::unique_lock<Configuration>;

  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;
  virtual ~Configuration();

  // Empties the module's lists and flags.
  virtual void clear(const Lock& lock) = 0;
};

namespace AgentModule {

class Configuration : public Velun::Configuration {
 public:
  using ModuleLock = Velun::Configuration::Lock;

  // Reads the module's settings through the held settings lock (lock.mutex() is the store).
  virtual void load(const Settings::Lock& settingsLock, const ModuleLock& lock) = 0;
  // Writes the module's entries back before a save.
  virtual void reload(const Settings::Lock& settingsLock, const ModuleLock& lock) = 0;
  // The layout number of the module's settings.
  virtual std::uint32_t getVersion() const = 0;
  // Asked for each value a source offers during the merge; false refuses it.
  virtual bool onSettingChanged(const ModuleLock& lock, const std::string& section, const std::string& key,
                                const std::string& sourceName) = 0;
  // Checks the module's keys in a layer (store mutex held, module mutex not).
  virtual void validate(std::uint32_t schema, SettingsLayer& layer) = 0;
  // Converts the module's keys of an older layout in a layer.
  virtual void upgrade(std::uint32_t schema, SettingsLayer& layer) = 0;
  // A new configuration of the same kind and content.
  virtual std::shared_ptr<Configuration> clone() const = 0;
};

}  // namespace AgentModule

}  // namespace Velun
