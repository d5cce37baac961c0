#include "fim/registry_scanner.h"

#include <boost/regex.hpp>

#include "fim/registry_scan_directive.h"
#include "fim/store/registry_store.h"
#include "platform/common/digest.h"
#include "platform/common/text_conversion.h"
#include "platform/common/wildcard.h"
#include "base/logging.h"

namespace FIM {

namespace {

std::shared_ptr<Velun::RegistryFilter> registryScanFilter(const RegistryScanDirective& directive) {
  return std::make_shared<Velun::RegistryFilter>(directive.getPathPattern(), directive.getInclusionPattern(),
                                                 directive.getExclusionPattern());
}

}  // namespace

std::string registryValueChecksum(const Velun::RegistryValue& value) {
  if (!value.oddByte) return Velun::sha512HexW(value.data);
  std::string bytes;
  bytes.reserve(value.data.size() * 2 + 1);
  for (const char16_t unit : value.data) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  bytes.push_back(static_cast<char>(*value.oddByte));
  return Velun::sha512Hex(bytes);
}

std::string registryNameId(const Velun::RegistryValue& value) {
  const std::u16string_view name = value.name();
  if (name.find(u'\\') == std::u16string_view::npos) return Velun::sha1HexW(value.path);
  std::u16string apart(value.path, 0, value.path.size() - name.size());
  for (const char16_t unit : name) {
    if (unit == u'\\') {
      apart += u"<x5c>";
    } else if (unit == u'<') {
      apart += u"<x3c>";
    } else {
      apart += unit;
    }
  }
  return "v" + Velun::sha1HexW(apart);
}

RegistryScan::RegistryScan(std::shared_ptr<Store> store, const std::string& exclusions) : Scan(std::move(store)) {
  if (exclusions.empty()) return;
  try {
    exclusion_ = std::make_unique<boost::regex>(Velun::wildcardToRegex(exclusions, false), boost::regex_constants::perl);
  } catch (const std::exception&) {
    // Every character of the text but the two wildcards is taken literally, so no text the
    // settings hold fails here: the scan goes on without exclusion, as a failed compile must.
  }
}

RegistryScan::~RegistryScan() = default;

bool RegistryScan::record(const Velun::RegistryValue& value) {
  const std::string path = Velun::toNarrow(value.path);
  if (exclusion_) {
    try {
      if (boost::regex_match(path, *exclusion_)) return true;
    } catch (const std::exception&) {
      // A path the engine gives up on is not excluded.
    }
  }
  ScanEntry entry;
  entry.keyname = value.path;
  entry.valueName = value.name();
  entry.keytype = value.type;
  entry.size = static_cast<std::int64_t>(value.data.size());
  entry.checksum = registryValueChecksum(value);
  entry.nameId = registryNameId(value);
  entry.digest = DIGEST_SHA512;
  return Scan::record(std::move(entry));
}

RegistryScanner::RegistryScanner(const std::shared_ptr<RegistryScanDirective>& directive,
                                 std::shared_ptr<RegistryStore> store)
    : Scanner(directive, std::move(store)),
      Velun::WinRegistryObserver(directive->getRootKey(), directive->getRootPath(), registryScanFilter(*directive),
                                 (directive->getFeatures() & RegistryScanDirective::RECURSIVE) != 0) {}

void RegistryScanner::start() {
  setRunning(true);
  auto scan = std::make_shared<RegistryScan>(getStore(), getDirective()->getExclusions());
  launch(scan, [self = shared_from_this(), scan] { self->run(scan); });
}

void RegistryScanner::stop() {
  setRunning(false);
  abortStore();
}

void RegistryScanner::run(const std::shared_ptr<RegistryScan>& scan) {
  const std::string root = rootKeyName(getRoot()) + (getKeyPath().empty() ? "" : "\\" + getKeyPath());
  runScan(
      scan,
      [this, &scan, &root] {
        std::string error;
        Result result = Result::FAILED;
        try {
          result = Velun::WinRegistryObserver::scan(*scan, error);
        } catch (const std::exception& failure) {
          error = failure.what();
        }
        switch (result) {
          case Result::COMPLETE: return Walk::COMPLETE;
          case Result::START_KEY_UNAVAILABLE: scan->setRootUnavailable(error); return Walk::STOPPED;
          case Result::FAILED: VELUN_LOG("Scanner", error) << "The scan of " << root << " failed: " << error; break;
          case Result::STOPPED: break;
        }
        return Walk::STOPPED;
      },
      root);
}

}  // namespace FIM
