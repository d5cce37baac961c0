/*
 * Seeds the registry with direct SQL on reg_keys and reg_values, opening no transaction and
 * leaving the Store's cache alone. ensureKey walks a path down from its top key and gives the id
 * that the value writers take. setText and setDword turn their argument into raw bytes and pass
 * them to setValue, which runs the same upsert as the store.
 */
#include "win/sim/registry/registry_seed.h"

#include <cstring>
#include <string>

#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/text.h"

namespace win::sim::registry::seed {

namespace {

std::string fold8(std::string_view name) { return utf16To8(foldCase(utf8To16(name))); }

}  // namespace

KeyId ensureKey(HostDb& db, std::string_view path, std::int64_t now) {
  KeyId current = 0;
  std::size_t start = 0;
  // For "A\B" the rounds start at 0 and 2, and start = 4 ends the loop. The path must not end in
  // "\", as the last round would then take an empty name.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    // SQL's "= NULL" matches no row, so a top key needs IS NULL. Both forms call the name ?2, so
    // one bind serves either.
    Query find = db.query(current == 0 ? "SELECT id FROM reg_keys WHERE parent IS NULL AND folded = ?2"
                                       : "SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2");
    if (current != 0) find.bind(1, current);
    find.bind(2, fold8(name));
    if (find.step()) {
      current = find.integer(0);
    } else {
      Query insert =
          db.query("INSERT INTO reg_keys(parent, name, folded, protected, last_write) VALUES(?1, ?2, ?3, 0, ?4)");
      if (current == 0) {
        insert.bindNull(1);
      } else {
        insert.bind(1, current);
      }
      insert.bind(2, name).bind(3, fold8(name)).bind(4, now).run();
      current = db.lastInsertId();
    }
    start = end + 1;
  }
  return current;
}

void setValue(HostDb& db, KeyId key, std::string_view name, DWORD type, std::span<const BYTE> data) {
  db.query(kUpsertValue)
      .bind(1, key)
      .bind(2, name)
      .bind(3, fold8(name))
      .bind(4, static_cast<std::int64_t>(type))
      .bindBlob(5, data)
      .bind(6, fileTimeNow())
      .run();
}

void setText(HostDb& db, KeyId key, std::string_view name, std::string_view text, DWORD type) {
  std::u16string wide = utf8To16(text);
  wide.push_back(u'\0');
  setValue(db, key, name, type, {reinterpret_cast<const BYTE*>(wide.data()), wide.size() * sizeof(char16_t)});
}

void setDword(HostDb& db, KeyId key, std::string_view name, DWORD value) {
  BYTE bytes[4];
  std::memcpy(bytes, &value, sizeof(bytes));
  setValue(db, key, name, REG_DWORD, bytes);
}

}  // namespace win::sim::registry::seed
