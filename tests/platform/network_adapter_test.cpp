#include "platform/network_adapter.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "platform/common/validation_exception.h"

namespace {

NetworkAdapter adapter(boost::logic::tribool dhcp) {
  NetworkAdapter a;
  a.name = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  a.description = "eth0";
  a.dhcp = dhcp;
  return a;
}

std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const Velun::ValidationException& error) {
    return error.what();
  }
  return "no failure";
}

TEST(NetworkAdapter, DefaultsAndTextForms) {
  const NetworkAdapter fresh;
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", fresh.name);
  EXPECT_TRUE(boost::logic::indeterminate(fresh.dhcp));
  EXPECT_TRUE(fresh.addresses.empty());

  EXPECT_EQ("{4D36E972-E325-11CE-BFC1-08002BE10318}|eth0|1|10.0.0.5", adapter(true).serialize("10.0.0.5"));
  EXPECT_EQ("eth0 STATIC 10.0.0.5", adapter(false).describe("10.0.0.5"));
  EXPECT_EQ("eth0 DHCP 10.0.0.5", adapter(true).describe("10.0.0.5"));
  EXPECT_EQ("eth0  10.0.0.5", adapter(boost::logic::indeterminate).describe("10.0.0.5"));
  EXPECT_EQ("{4D36E972-E325-11CE-BFC1-08002BE10318}|eth0|2|10.0.0.5",
            adapter(boost::logic::indeterminate).serialize("10.0.0.5"));
}

TEST(NetworkAdapter, WritersValidateFirst) {
  NetworkAdapter a;
  EXPECT_EQ("NetworkAdapter : Description not given", failure([&] { a.serialize("10.0.0.5"); }));
  EXPECT_EQ("NetworkAdapter : IP not given", failure([&] { a.serialize(""); }));
  a.description = "eth0";
  a.name.clear();
  EXPECT_EQ("NetworkAdapter : Name not given", failure([&] { a.describe("10.0.0.5"); }));
}

TEST(NetworkAdapter, ParsesTheStoredForm) {
  NetworkAdapter parsed;
  parsed.parse(adapter(true).serialize("10.0.0.5"));
  EXPECT_EQ("{4D36E972-E325-11CE-BFC1-08002BE10318}", parsed.name);
  EXPECT_EQ("eth0", parsed.description);
  EXPECT_TRUE(parsed.dhcp == true);
  ASSERT_EQ(1u, parsed.addresses.size());
  EXPECT_EQ("10.0.0.5", parsed.addresses[0].to_string());

  parsed.parse("n|d|static|192.168.1.1");
  EXPECT_TRUE(boost::logic::indeterminate(parsed.dhcp));
  parsed.parse("n|d|0|192.168.1.1");
  EXPECT_TRUE(parsed.dhcp == false);
}

TEST(NetworkAdapter, ParseFailures) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"|d|1|10.0.0.5", "Invalid NetworkAdapter : name not found"},
      {"nobars", "Invalid NetworkAdapter : name not found"},
      {"n||1|10.0.0.5", "Invalid NetworkAdapter : description not found"},
      {"n|d", "Invalid NetworkAdapter : description not found"},
      {"n|d|1", "Invalid NetworkAdapter : DHCP information not found"},
      {"n|d||10.0.0.5", "Invalid NetworkAdapter : DHCP information not found"},
      {"n|d|1|", "Invalid NetworkAdapter : IP not found"},
  };
  for (const Case& c : cases) {
    NetworkAdapter a;
    EXPECT_EQ(c.message, failure([&] { a.parse(c.text); })) << c.text;
  }
  NetworkAdapter a;
  EXPECT_NE("no failure", failure([&] { a.parse("n|d|1|host.example"); }));
  // Read before the failure: the fields keep what was parsed.
  EXPECT_EQ("n", a.name);
  EXPECT_THROW(a.parse("n|d|1|::1"), boost::system::system_error);
}

}  // namespace
