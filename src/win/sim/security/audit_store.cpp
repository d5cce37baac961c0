#include "win/sim/security/audit_store.h"

#include <cstring>
#include <string>

#include "win/lsa.h"
#include "win/registry.h"
#include "win/sim/security/audit_catalog.h"
#include "win/sim/host/guid_text.h"
#include "win/sim/host/host_db.h"
#include "win/sim/registry/registry_store.h"

namespace win::sim {

namespace {

constexpr const char* kAuditFacility = "audit policy";
constexpr ULONG kStoreOutcomeBits = POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE;

// A fresh host: the subcategories at their Windows defaults, each classic category with the
// outcomes some of its subcategories audit, auditing on.
void auditVersion1(HostDb& db) {
  db.execute(
      "CREATE TABLE audit_mode(id INTEGER PRIMARY KEY CHECK(id = 1), auditing INTEGER NOT NULL);"
      "CREATE TABLE audit_categories(idx INTEGER PRIMARY KEY, option INTEGER NOT NULL);"
      "CREATE TABLE audit_subcategories(guid TEXT PRIMARY KEY, setting INTEGER NOT NULL);"
      "INSERT INTO audit_mode(id, auditing) VALUES(1, 1);");
  std::array<ULONG, 9> options{};
  for (const AuditSubcategoryInfo& sub : auditSubcategories()) {
    db.query("INSERT INTO audit_subcategories(guid, setting) VALUES(?1, ?2)")
        .bind(1, guidText(sub.guid))
        .bind(2, static_cast<std::int64_t>(sub.defaultSetting))
        .run();
    options[static_cast<std::size_t>(sub.category)] |= sub.defaultSetting;
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    db.query("INSERT INTO audit_categories(idx, option) VALUES(?1, ?2)")
        .bind(1, static_cast<std::int64_t>(i))
        .bind(2, static_cast<std::int64_t>(options[i]))
        .run();
  }
}

// Required once per process; the database's lock is not taken again on every use.
HostDb& auditDb() {
  static HostDb& db = []() -> HostDb& {
    static const HostDb::Facility facility{kAuditFacility, {&auditVersion1}};
    HostDb& db = HostDb::instance();
    db.require(facility);
    return db;
  }();
  return db;
}

// The LSA's rule for one category: options are added to the current ones; NONE alone switches
// auditing off; NONE with outcomes starts a new set of exactly those.
ULONG combineClassicOption(ULONG current, ULONG requested) {
  if (requested == POLICY_AUDIT_EVENT_UNCHANGED) return current;
  const ULONG outcomes = requested & kStoreOutcomeBits;
  if ((requested & POLICY_AUDIT_EVENT_NONE) != 0) return outcomes != 0 ? outcomes : POLICY_AUDIT_EVENT_NONE;
  return (current & kStoreOutcomeBits) | outcomes;
}

void storeSubcategory(HostDb& db, std::size_t index, ULONG setting) {
  db.query("UPDATE audit_subcategories SET setting = ?2 WHERE guid = ?1")
      .bind(1, guidText(auditSubcategories()[index].guid))
      .bind(2, static_cast<std::int64_t>(setting & kStoreOutcomeBits))
      .run();
}

}  // namespace

bool subcategorySettingsOverride() {
  using namespace sim::registry;
  try {
    Store& store = Store::instance();
    auto lock = store.lock();
    store.refresh();
    const std::vector<std::u16string> names = {u"SYSTEM", u"CurrentControlSet", u"Control", u"Lsa"};
    const KeyId id = store.find(store.top(u"HKEY_LOCAL_MACHINE"), names);
    Key* key = id == 0 ? nullptr : store.key(id);
    const Value* value = key == nullptr ? nullptr : store.findValue(*key, u"SCENoApplyLegacyAuditPolicy");
    if (value == nullptr || value->type != REG_DWORD || value->data.size() != sizeof(DWORD)) return false;
    DWORD on = 0;
    std::memcpy(&on, value->data.data(), sizeof(on));
    return on == 1;
  } catch (const std::exception&) {
    return false;
  }
}

ClassicAuditPolicy classicAuditPolicy() {
  HostDb& db = auditDb();
  auto lock = db.lock();
  ClassicAuditPolicy policy;
  {
    Query q = db.query("SELECT auditing FROM audit_mode WHERE id = 1");
    policy.auditingMode = !q.step() || q.integer(0) != 0;
  }
  Query q = db.query("SELECT idx, option FROM audit_categories");
  while (q.step()) {
    const auto index = static_cast<std::size_t>(q.integer(0));
    if (index < policy.options.size()) policy.options[index] = static_cast<ULONG>(q.integer(1));
  }
  return policy;
}

void writeClassicAuditPolicy(bool auditingMode, const std::array<ULONG, 9>& requested, bool applyToSubcategories) {
  HostDb& db = auditDb();
  HostDb::WriteTransaction txn(db, kAuditFacility);
  const ClassicAuditPolicy current = classicAuditPolicy();
  db.query("UPDATE audit_mode SET auditing = ?1 WHERE id = 1").bind(1, std::int64_t{auditingMode ? 1 : 0}).run();
  for (std::size_t i = 0; i < requested.size(); ++i) {
    if (requested[i] == POLICY_AUDIT_EVENT_UNCHANGED) continue;
    const ULONG option = combineClassicOption(current.options[i], requested[i]);
    db.query("UPDATE audit_categories SET option = ?2 WHERE idx = ?1")
        .bind(1, static_cast<std::int64_t>(i))
        .bind(2, static_cast<std::int64_t>(option))
        .run();
    if (!applyToSubcategories) continue;
    const auto& subs = auditSubcategories();
    for (std::size_t s = 0; s < subs.size(); ++s) {
      if (static_cast<std::size_t>(subs[s].category) == i) storeSubcategory(db, s, option);
    }
  }
  txn.commit();
}

std::vector<ULONG> subcategorySettings(const std::vector<std::size_t>& subcategories) {
  HostDb& db = auditDb();
  auto lock = db.lock();
  std::vector<ULONG> settings;
  settings.reserve(subcategories.size());
  for (const std::size_t index : subcategories) {
    Query q = db.query("SELECT setting FROM audit_subcategories WHERE guid = ?1");
    q.bind(1, guidText(auditSubcategories().at(index).guid));
    settings.push_back(q.step() ? static_cast<ULONG>(q.integer(0)) : 0);
  }
  return settings;
}

void writeSubcategorySettings(const std::vector<std::pair<std::size_t, ULONG>>& settings) {
  HostDb& db = auditDb();
  HostDb::WriteTransaction txn(db, kAuditFacility);
  for (const auto& [index, setting] : settings) storeSubcategory(db, index, setting);
  txn.commit();
}

}  // namespace win::sim
