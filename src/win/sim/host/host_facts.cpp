/*
 * Answers reads of the simulated host's facts from a fixed table of names, kinds and defaults,
 * with a database table holding the values that differ from them. A read finds the fact by name,
 * takes the stored value if there is one, and otherwise calls the default. Text and number
 * defaults are worked out again at every such read, while a generated one is stored the first
 * time, so that all processes agree on it. Writes check the value against the fact's kind before
 * they open a transaction, and an empty value deletes the row.
 */
#include "win/sim/host/host_facts.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "win/sim/host/host_db.h"

namespace win::sim {

namespace {

// Decides two things: a number is checked when it is set, and a generated default is stored at its
// first read. The defaults of the other two kinds are never written to the database.
enum class Kind { text, number, generated };

struct Fact {
  HostFactInfo info;
  Kind kind;
  // Called at the read, not when the table is built, so a default taken from the Linux host name
  // follows a later change of that name.
  std::function<std::string()> fallback;
};

// An empty string when the name cannot be read. The zeroed buffer, passed one byte short, keeps
// the result terminated even if the name is cut.
std::string linuxHostName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
  return buffer;
}

// "web01.example.org" gives "web01"; a name without a dot comes back whole, since substr takes
// npos as "to the end".
std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// NetBIOS names are at most 15 characters, upper case.
std::string netbiosName() {
  // Cut after the first label is taken: "build-server-frankfurt.example.org" becomes
  // "BUILD-SERVER-FR".
  std::string name = firstLabel(linuxHostName()).substr(0, 15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The DNS domain: what follows the first label of the host's canonical name.
std::string dnsDomain() {
  std::string full = linuxHostName();
  // A bare host name is looked up for its canonical form: "web01" may resolve to
  // "web01.example.org", which gives "example.org". If the lookup fails, the name stays bare and
  // the domain is empty. As this default is not stored, the lookup is repeated at every read until
  // a domain is set.
  if (full.find('.') == std::string::npos) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(full.c_str(), nullptr, &hints, &result) == 0) {
      if (result != nullptr && result->ai_canonname != nullptr) full = result->ai_canonname;
      ::freeaddrinfo(result);
    }
  }
  const auto dot = full.find('.');
  return dot == std::string::npos ? std::string() : full.substr(dot + 1);
}

std::uint32_t randomWord() {
  std::uint32_t value = 0;
  // Without random bytes the read fails rather than storing an identifier that other hosts could
  // share.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
    throw std::runtime_error("no random source for the host identifiers");
  }
  return value;
}

std::string randomVolumeSerial() { return std::to_string(randomWord()); }

// A machine SID as Windows makes one at set-up: S-1-5-21 and three random sub-authorities.
std::string randomMachineSid() {
  return "S-1-5-21-" + std::to_string(randomWord()) + "-" + std::to_string(randomWord()) + "-" +
         std::to_string(randomWord());
}

// The closure keeps only the pointer, so the argument must outlive the table; string literals do.
auto fixed(const char* value) {
  return [value] { return std::string(value); };
}

// A Windows Server 2022 Standard host, NT 10.0 build 20348, 64-bit.
const std::vector<Fact>& facts() {
  // The order here is the order of hostFactNames() and hostFacts(). The names are also the row
  // keys in the database, so renaming a fact would orphan the values stored under its old name.
  static const std::vector<Fact> table = {
      {{"ComputerName", "NetBIOS computer name (default: the Linux host name)"}, Kind::text, netbiosName},
      {{"DnsHostName", "DNS host name (default: the Linux host name)"},
       Kind::text,
       [] { return firstLabel(linuxHostName()); }},
      {{"DnsDomain", "DNS domain (default: the Linux host's domain)"}, Kind::text, dnsDomain},
      {{"MajorVersion", "Windows major version"}, Kind::number, fixed("10")},
      {{"MinorVersion", "Windows minor version"}, Kind::number, fixed("0")},
      {{"BuildNumber", "Windows build number"}, Kind::number, fixed("20348")},
      {{"PlatformId", "platform id (2: NT)"}, Kind::number, fixed("2")},
      {{"ProductType", "1 workstation, 2 domain controller, 3 server"}, Kind::number, fixed("3")},
      {{"CSDVersion", "service pack text"}, Kind::text, fixed("")},
      {{"ServicePackMajor", "service pack major number"}, Kind::number, fixed("0")},
      {{"ServicePackMinor", "service pack minor number"}, Kind::number, fixed("0")},
      {{"SuiteMask", "product suite bits"}, Kind::number, fixed("272")},
      {{"Edition", "product type of GetProductInfo (7: standard server)"}, Kind::number, fixed("7")},
      {{"ProcessorArchitecture", "0 x86, 6 IA-64, 9 AMD64, 12 ARM64"}, Kind::number, fixed("9")},
      {{"ServerR2", "SM_SERVERR2 system metric"}, Kind::number, fixed("0")},
      {{"VolumeSerial", "serial number of drive C:"}, Kind::generated, randomVolumeSerial},
      {{"MachineSid", "SID of the machine's account domain"}, Kind::generated, randomMachineSid},
      {{"ProcessAccount", "SID of the account the processes run as (default: SYSTEM)"}, Kind::text, fixed("S-1-5-18")},
      {{"MaxPasswordAge", "maximum password age of the account policy, in seconds (4294967295: none)"},
       Kind::number,
       fixed("3628800")},
  };
  return table;
}

// ASCII case is ignored, matching the NOCASE collation of the table's key. The cast to unsigned
// char is needed because tolower is undefined for negative values other than EOF.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The reference points into the static table and stays valid. Callers bind the name from the
// table, not the caller's spelling, so "machinesid" and "MachineSid" reach the same row.
const Fact& findFact(std::string_view name) {
  for (const Fact& fact : facts()) {
    if (sameName(fact.info.name, name)) return fact;
  }
  throw std::invalid_argument("unknown host fact: " + std::string(name));
}

constexpr const char* kHostFactsFacility = "host facts";

void hostFactsVersion1(HostDb& db) {
  db.execute("CREATE TABLE host_facts(name TEXT PRIMARY KEY COLLATE NOCASE, value TEXT NOT NULL)");
}

// Every access goes through here, so the table exists before the first query. The facility is
// static because the database keeps pointers to the facilities it was asked for.
HostDb& factsDb() {
  static const HostDb::Facility facility{kHostFactsFacility, {&hostFactsVersion1}};
  HostDb& db = HostDb::instance();
  db.require(facility);
  return db;
}

std::optional<std::string> storedValue(const Fact& fact) {
  HostDb& db = factsDb();
  // Declared before the query, so it is released after it: the statement is reset while the
  // connection is still held. The text is copied out because the column's view does not outlive
  // that reset.
  auto lock = db.lock();
  Query select = db.query("SELECT value FROM host_facts WHERE name = ?1");
  if (select.bind(1, fact.info.name).step()) return std::string(select.text(0));
  return std::nullopt;
}

// The whole text must be digits and fit 32 bits: "4294967295" passes, while "4294967296", "-1", "
// 5", "10a" and the empty string do not. The explicit limit matters because unsigned long has 64
// bits on 64-bit Linux.
bool isNumber(std::string_view value) {
  unsigned long number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  return !value.empty() && error == std::errc() && end == value.data() + value.size() && number <= 0xFFFFFFFFul;
}

}  // namespace

const std::vector<HostFactInfo>& hostFactNames() {
  static const std::vector<HostFactInfo> names = [] {
    std::vector<HostFactInfo> list;
    for (const Fact& fact : facts()) list.push_back(fact.info);
    return list;
  }();
  return names;
}

std::string hostFact(std::string_view name) {
  const Fact& fact = findFact(name);
  if (auto value = storedValue(fact)) return *value;
  if (fact.kind != Kind::generated) return fact.fallback();
  // Another process may store its own value at the same time: the first one stays.
  HostDb& db = factsDb();
  {
    HostDb::WriteTransaction transaction(db, kHostFactsFacility);
    db.query("INSERT OR IGNORE INTO host_facts(name, value) VALUES(?1, ?2)")
        .bind(1, fact.info.name)
        .bind(2, fact.fallback())
        .run();
    transaction.commit();
  }
  // Read back instead of returning the value just generated. If two processes both find no row and
  // generate 111 and 222, the first insert stays, the second is ignored, and both return 111.
  return storedValue(fact).value_or(std::string());
}

// Reads the leading digits only; a value that does not begin with a digit, such as a SID, gives 0.
unsigned long hostFactNumber(std::string_view name) {
  const std::string value = hostFact(name);
  unsigned long number = 0;
  std::from_chars(value.data(), value.data() + value.size(), number);
  return number;
}

void setHostFact(std::string_view name, std::string_view value) {
  const Fact& fact = findFact(name);
  // An empty value skips the check because it means "delete the row", not a number.
  if (!value.empty() && fact.kind == Kind::number && !isNumber(value)) {
    throw std::invalid_argument(std::string(fact.info.name) + " takes an unsigned 32-bit number");
  }
  // NetBIOS names have at most 15 characters; callers size their buffers for that.
  if (sameName(fact.info.name, "ComputerName") && value.size() > 15) {
    throw std::invalid_argument("ComputerName takes at most 15 characters");
  }
  HostDb& db = factsDb();
  HostDb::WriteTransaction transaction(db, kHostFactsFacility);
  if (value.empty()) {
    // For a generated fact this does not bring the old identifier back: the next read finds no row
    // and draws a new one.
    db.query("DELETE FROM host_facts WHERE name = ?1").bind(1, fact.info.name).run();
  } else {
    db.query(
          "INSERT INTO host_facts(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = excluded.value")
        .bind(1, fact.info.name)
        .bind(2, value)
        .run();
  }
  transaction.commit();
}

// Goes through hostFact, so listing the facts on a new host also generates and stores its
// identifiers. Each fact is read on its own, so a change made meanwhile may show in part of the
// list.
std::vector<std::pair<std::string, std::string>> hostFacts() {
  std::vector<std::pair<std::string, std::string>> list;
  for (const Fact& fact : facts()) list.emplace_back(fact.info.name, hostFact(fact.info.name));
  return list;
}

}  // namespace win::sim
