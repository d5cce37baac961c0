// Settings in memory for the tests of stored directives and filters: one local source and one
// policy source, loaded by the plain settings store.
#pragma once

#include <memory>
#include <string>

#include "../settings/store/settings_test_support.h"
#include "constants/settings_names.h"
#include "settings/store/ptree_source.h"
#include "settings/store/settings.h"

namespace LogAudit::test {

struct StoredEntries {
  explicit StoredEntries(const boost::property_tree::ptree& local, const boost::property_tree::ptree& policy = {})
      : lr(local, Velun::SOURCE_LR), agp(policy, Velun::SOURCE_AGP, 0) {
    settings.addSource(3, &agp, Velun::SOURCE_AGP, 5000);
    settings.addSource(4, &lr, Velun::SOURCE_LR, 5000);
    settings.load();
  }
  Velun::PTreeSource lr;
  Velun::PTreeSource agp;
  Velun::Settings settings;
};

}  // namespace LogAudit::test
