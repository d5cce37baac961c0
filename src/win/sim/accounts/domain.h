// The domain the simulated host belongs to (kept in host.db, facility "domain", set up with
// "velun-host domain"): its flat and DNS names, its controllers in the order they were added (the
// first is the primary controller), the last logon time each controller keeps per account, and a
// small directory of users and groups. The domain's accounts are the host's own accounts: every
// controller answers for them. A host with no domain set is in a workgroup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win::sim {

struct DomainInfo {
  std::string flatName;  // "CORP"
  std::string dnsName;   // "corp.example.test"
  bool directory = true;  // whether the domain's directory answers
  // The domain object's "ntMixedDomain" (0 or 1); -1: the attribute is not set.
  int mixedDomain = 0;
};

struct DirectoryUser {
  std::string samAccountName;
  std::string relativeName;  // "CN=Alice Example"
  // File time (100 ns units since 1601); 0: the attribute is not set.
  std::uint64_t lastLogonTimestamp = 0;
  std::vector<std::string> tokenGroups;  // SID texts
};

struct DirectoryGroup {
  std::string samAccountName;
  std::string description;  // empty: not set
};

// The domain, or nothing for a host in a workgroup.
std::optional<DomainInfo> domainInfo();
// Names the domain (the flat name at most 15 characters, the DNS name dotted labels); keeps its
// controllers, logons and directory. Throws std::invalid_argument for a bad name.
void setDomain(std::string_view flatName, std::string_view dnsName);
// Leaves the domain: forgets everything about it.
void clearDomain();
void setDomainDirectory(bool answers);
void setDomainMixed(int value);

// The controllers' DNS host names, primary first.
std::vector<std::string> domainControllers();
void addDomainController(std::string_view dnsHostName);
// The controller's DNS host name when the server name ("\\DC1", "DC1", "dc1.corp.example.test")
// names one of the domain's controllers; empty otherwise.
std::string domainControllerNamed(std::u16string_view server);

// The last logon time (seconds since 1970) the controller keeps for the account; 0: none.
std::uint32_t domainLastLogon(std::string_view controller, std::string_view account);
void setDomainLastLogon(std::string_view controller, std::string_view account, std::uint32_t seconds);

std::vector<DirectoryUser> directoryUsers();
std::vector<DirectoryGroup> directoryGroups();
// Adds or replaces the directory entry of that account name.
void addDirectoryUser(const DirectoryUser& user);
void addDirectoryGroup(const DirectoryGroup& group);

// "DC=corp,DC=example,DC=test" for "corp.example.test".
std::string namingContextOf(std::string_view dnsName);

}  // namespace win::sim
