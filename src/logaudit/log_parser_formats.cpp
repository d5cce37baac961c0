// The parsers that read their formats by expression or by content: Apache, ISA web proxy, Squid
// and VMS security logs.
#include <array>

#include <boost/regex.hpp>

#include "logaudit/log_parser_fields.h"
#include "logaudit/log_parsers.h"
#include "service/base/logging.h"

namespace LogAudit::parsers {

namespace pt = boost::property_tree;

void apache(const std::string& message, pt::ptree& tree) {
  static const boost::regex expression(
      R"re(^(?<hostname>(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])) (?<IdentityCheck>-) (?<user>\w*) \[(?<RequestTime>.*)\] \"(?<RequestType>(GET|POST|PUT|DELETE|PATCH)) (?<Resource>\/[^ ]*) (?<protocol>HTTPS?\/\d\.\d)\" (?<ReturnCode>\d{3}) (?<ObjectSize>\d+))re",
      boost::regex::perl);
  boost::smatch groups;
  bool matched = false;
  try {
    matched = boost::regex_match(message, groups, expression);
  } catch (const std::runtime_error&) {
    matched = false;
  }
  if (!matched) {
    storeRaw(message, tree);
    VELUN_LOG("---", debug)
        << "Failed to match apache common format specification. Falling back to default raw string";
    return;
  }
  static const std::array<std::pair<const char*, const char*>, 9> keys = {{
      {"hostname", "Event.Data.Hostname"},
      {"IdentityCheck", "Event.Data.IdentityCheck"},
      {"user", "Event.Data.User"},
      {"RequestTime", "Event.Data.Request.Time"},
      {"RequestType", "Event.Data.Request.Type"},
      {"Resource", "Event.Data.Request.Resource"},
      {"protocol", "Event.Data.Request.Protocol"},
      {"ReturnCode", "Event.Data.ReturnCode"},
      {"ObjectSize", "Event.Data.ObjectSize"},
  }};
  for (const auto& [group, key] : keys) tree.put(key, groups[group].str());
}

void isaWeb(const std::string& message, pt::ptree& tree) {
  static const boost::regex isoDate(R"(^2\d{3}-\d{2}-\d{2}$)", boost::regex::perl);
  static const boost::regex slashDate(R"(^[0-9][0-9]\/[0-9][0-9]\/[0-9][0-9][0-9][0-9]$)", boost::regex::perl);
  static const Names base = {"ClientIP", "ClientUserName", "ClientAgent", "LogDate", "LogTime", "ProxyName",
                             "ReferringServerName", "DestinationHost", "DestinationHostIP", "DestinationHostPort",
                             "ProcessingTime", "BytesRecieved", "BytesSent", "Protocol", "Operation", "URI",
                             "ObjectSource", "ResultCode", "CacheInfo"};
  const Fields fields = split(message, Velun::SEPARATOR_TAB);
  if (fields.size() < 5) {
    VELUN_LOG("---", debug) << "ISAWebLog: Missing fields";
    storeRaw(message, tree);
    return;
  }
  if (boost::regex_match(fields[1], isoDate) || boost::regex_match(fields[1], slashDate)) {
    storeRaw(message, tree);
    return;
  }
  Names names = base;
  std::size_t service = 5;
  std::size_t transport = 14;
  std::size_t type = 16;
  auto fieldIs = [&fields](std::size_t index, std::initializer_list<const char*> values) {
    if (index >= fields.size()) return false;
    for (const char* value : values) {
      if (fields[index] == value) return true;
    }
    return false;
  };
  if (fieldIs(3, {"Y", "N"})) {
    names.insert(names.begin() + 3, "AuthenticationStatus");
    ++service, ++transport, ++type;
  }
  if (fieldIs(service, {"w3proxy", "fwserv", "w3reverseproxy"})) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(service), "ServiceName");
    ++transport, ++type;
  }
  if (fieldIs(transport, {"TCP", "UDP"})) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(transport), "Transport");
    ++type;
  }
  if (fields.size() != names.size()) names.insert(names.begin() + static_cast<std::ptrdiff_t>(type), "Mimetype");
  storeFields(names, fields, tree);
}

void squid(const std::string& message, pt::ptree& tree) {
  static const boost::regex nativeStart(R"(^[0-9]+\.[0-9]+ )", boost::regex::perl);
  static const boost::regex common(R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "([^"]+)" (\S+) (\S+) (.*))re",
                                   boost::regex::perl);
  static const Names nativeNames = {"datetime", "elapsed", "clientaddress", "csp", "size",
                                    "proto", "url", "user", "pp", "type"};
  static const Names commonNames = {"clientAddress", "ident", "user", "datetime",
                                    "request", "status", "size", "data"};
  try {
    if (boost::regex_search(message, nativeStart, boost::match_continuous)) {
      const Fields fields = split(message, Velun::SEPARATOR_SPACE_KEEP_EMPTY);
      if (fields.size() < 8) {
        storeRaw(message, tree);
        return;
      }
      pt::ptree data;
      for (std::size_t i = 0; i < nativeNames.size(); ++i) {
        data.push_back({nativeNames[i], pt::ptree(i < fields.size() ? fields[i] : std::string())});
      }
      tree.add_child("Event.Data", data);
      return;
    }
    boost::smatch groups;
    if (!boost::regex_match(message, groups, common)) {
      storeRaw(message, tree);
      return;
    }
    Fields values;
    for (std::size_t i = 1; i <= commonNames.size(); ++i) values.push_back(groups[static_cast<int>(i)].str());
    storeFields(commonNames, values, tree);
  } catch (const std::runtime_error&) {
    storeRaw(message, tree);
  }
}

void vms(const std::string& message, pt::ptree& tree) {
  static const boost::regex header(R"re(^[^:]* on (?<hostname>[^,]+), system id: (?<system_id>\d+))re",
                                   boost::regex::perl);
  static const boost::regex field(R"re(^(?<name>[^:]+):\s*(?<value>[\S ]+))re", boost::regex::perl);
  const Fields fields = split(message, Velun::SEPARATOR_TAB);
  boost::smatch groups;
  try {
    if (fields.empty() || !boost::regex_match(fields[0], groups, header)) {
      VELUN_LOG("---", debug) << "Failed to extract fields";
      storeRaw(message, tree);
      return;
    }
    pt::ptree data;
    data.push_back({"Hostname", pt::ptree(groups["hostname"].str())});
    data.push_back({"System ID", pt::ptree(groups["system_id"].str())});
    bool unparsed = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (boost::regex_match(fields[i], groups, field)) {
        data.push_back({groups["name"].str(), pt::ptree(groups["value"].str())});
      } else {
        VELUN_LOG("---", debug) << "Couldnt parse field";
        data.push_back({"f", pt::ptree(fields[i])});
        unparsed = true;
      }
    }
    if (unparsed) {
      storeRaw(message, tree);
      return;
    }
    tree.add_child("Event.Data", data);
  } catch (const std::runtime_error&) {
    storeRaw(message, tree);
  }
}

}  // namespace LogAudit::parsers
