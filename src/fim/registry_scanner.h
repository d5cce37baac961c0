// The scanner of a registry scan directive: on a worker thread of its own it walks the registry
// below the directive's starting key and records every value its patterns accept: the value's
// path (with its name apart), type, size and checksum. Size and checksum are those of the value's
// data text in UTF-16 (its length in code units, the SHA-512 of its little-endian bytes), the
// form other installations keep in their baselines too; a value whose bytes are its text and
// whose byte count is odd has its last byte in the checksum as well, which the text cannot hold.
#pragma once

#include <memory>
#include <string>

#include <boost/regex_fwd.hpp>

#include "fim/registry_observer.h"
#include "fim/store/scan.h"
#include "fim/scanner.h"

namespace FIM {

class RegistryScanDirective;
class RegistryStore;

// The checksum of a registry value: SHA-512 of the UTF-16 bytes of its data text, followed by its
// odd last byte when it has one.
std::string registryValueChecksum(const Velun::RegistryValue& value);

// The id of a registry value's node: the SHA-1 of its path. A name holding "\" would give the path
// of a value of a subkey ("a\b" of key k and "b" of key k\a): its id is that of its path with the
// name's "\" written "<x5c>" (and "<" "<x3c>", so that no name can pose as it), marked with a
// leading "v", which no plain id holds. Ids of other names are those earlier builds gave, so a
// baseline kept across an upgrade goes on as it was.
std::string registryNameId(const Velun::RegistryValue& value);

class RegistryScan : public Scan,
                     public Velun::RegistryPathRecorder,
                     public std::enable_shared_from_this<RegistryScan> {
 public:
  // The exclusions text, a wildcard pattern over the value's full path (case-sensitive); one that
  // does not compile is ignored.
  RegistryScan(std::shared_ptr<Store> store, const std::string& exclusions);
  ~RegistryScan() override;

  bool record(const Velun::RegistryValue& value) override;

 private:
  std::unique_ptr<boost::regex> exclusion_;
};

class RegistryScanner : public Scanner,
                        public Velun::WinRegistryObserver,
                        public std::enable_shared_from_this<RegistryScanner> {
 public:
  // Throws boost::regex_error when the directive's patterns do not compile.
  RegistryScanner(const std::shared_ptr<RegistryScanDirective>& directive, std::shared_ptr<RegistryStore> store);

  void start() override;
  void stop() override;

 private:
  void run(const std::shared_ptr<RegistryScan>& scan);
};

}  // namespace FIM
