/*
 * Exercises directory access over COM, with ADsOpenObject, IADs, IADsUser and IDirectorySearch
 * running against a simulated domain. The fixture fills the domain with two users and a group,
 * then joins a COM apartment, which has to happen before an object can be opened. Tests open an
 * object by its LDAP path and read attributes from it, or run a filter through rows, which turns
 * the result into text. The failure cases check the exact HRESULT and that no object is handed
 * out.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/sim_host.h"
#include "win/adsi.h"
#include "win/com.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/accounts/domain.h"
#include "win/sim/security/sid.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

// The domain has to be filled after the reset, and TearDown leaves COM before it resets the host
// again. SetUp joins COM once and TearDown leaves once, so a test that changes the join count must
// put it back to one.
class AdsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Velun::test::resetSimHost();
    sim::setDomain("CORP", "corp.example.test");
    sim::addDirectoryUser({"alice", "CN=Alice Example", 133000000000000000, {sim::accountSidOf("Administrators"),
                                                                            sim::accountSidOf("Users")}});
    // Bob's 0 stands for no recorded logon: the search test below expects no lastLogonTimestamp
    // column for him.
    sim::addDirectoryUser({"bob", "CN=Bob", 0, {sim::accountSidOf("Users")}});
    sim::addDirectoryGroup({"Auditors", "They read the logs"});
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  }
  void TearDown() override {
    CoUninitialize();
    Velun::test::resetSimHost();
  }

  // Every row of a search as "attribute=value;..." lines.
  static std::vector<std::string> rows(IDirectorySearch& search, const char16_t* filter,
                                       std::vector<std::u16string> attributes, HRESULT* started = nullptr) {
    // The search takes pointers to writable strings. These point into the attributes parameter,
    // which is passed by value and so stays alive until the search is closed.
    std::vector<LPWSTR> names;
    for (std::u16string& attribute : attributes) names.push_back(attribute.data());
    std::u16string text(filter);
    ADS_SEARCH_HANDLE handle = nullptr;
    const HRESULT result = search.ExecuteSearch(text.data(), names.data(), static_cast<DWORD>(names.size()), &handle);
    if (started != nullptr) *started = result;
    std::vector<std::string> found;
    // A refused filter gives no search to walk or close, so this returns early. The caller tells
    // it from an empty result by started.
    if (FAILED(result)) return found;
    // GetFirstRow starts the walk and GetNextRow continues it; a result other than S_OK ends the
    // loop.
    for (HRESULT step = search.GetFirstRow(handle); step == S_OK; step = search.GetNextRow(handle)) {
      std::string row;
      LPWSTR column = nullptr;
      // Only columns that have a value in the row are returned. A match without the requested
      // attribute therefore becomes an empty string in the list, while no match leaves the list
      // empty.
      while (search.GetNextColumnName(handle, &column) == S_OK) {
        ADS_SEARCH_COLUMN value{};
        EXPECT_EQ(S_OK, search.GetColumn(handle, column, &value));
        // Large integers and strings sit in different members of the value, so the type decides
        // which to read. The first value of a column is the one used.
        row += sim::utf16To8(column) + "=" +
               (value.dwADsType == ADSTYPE_LARGE_INTEGER ? std::to_string(value.pADsValues->LargeInteger.QuadPart)
                                                         : sim::utf16To8(value.pADsValues->CaseIgnoreString)) +
               ";";
        // The column's values and its name are separate allocations with separate release calls.
        // The name is freed last because the row text is built from it.
        search.FreeColumn(&value);
        FreeADsMem(column);
      }
      found.push_back(row);
    }
    EXPECT_EQ(S_OK, search.CloseSearchHandle(handle));
    return found;
  }
};

// A second join in the same mode returns S_FALSE and counts, while one in another mode fails and
// does not. With the fixture's own join that makes two, so two calls to CoUninitialize leave COM
// and the open fails.
TEST_F(AdsiTest, ApartmentsCountTheirJoins) {
  EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  CoUninitialize();
  CoUninitialize();
  void* object = nullptr;
  EXPECT_EQ(CO_E_NOTINITIALIZED, ADsOpenObject(u"LDAP://rootDSE", nullptr, nullptr, ADS_SECURE_AUTHENTICATION,
                                               IID_IADs, &object));
  // S_OK, not S_FALSE, shows that the count had really dropped to zero. The join also gives
  // TearDown something to leave.
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

TEST_F(AdsiTest, RootDomainAndUserObjects) {
  ComRef<IADs> root;
  ASSERT_EQ(S_OK, ADsOpenObject(u"LDAP://rootDSE", nullptr, nullptr, ADS_SECURE_AUTHENTICATION, IID_IADs, root.put()));
  VariantHolder context;
  char16_t naming[] = u"defaultNamingContext";
  ASSERT_EQ(S_OK, root->Get(naming, &context.value));
  ASSERT_EQ(VT_BSTR, context.value.vt);
  // Each label of corp.example.test becomes one DC part, in the same order.
  EXPECT_EQ("DC=corp,DC=example,DC=test", sim::utf16To8(context.value.bstrVal));

  struct Case {
    int stored;
    HRESULT read;
  };
  // A stored -1 makes the attribute absent, so reading it fails; 0 and 1 are returned as they are.
  // The domain object is opened anew in each round, after the value has been set.
  for (const Case c : {Case{0, S_OK}, Case{1, S_OK}, Case{-1, E_ADS_PROPERTY_NOT_FOUND}}) {
    sim::setDomainMixed(c.stored);
    ComRef<IADs> domain;
    ASSERT_EQ(S_OK, ADsOpenObject(u"LDAP://DC=corp,DC=example,DC=test", nullptr, nullptr, ADS_SECURE_AUTHENTICATION,
                                  IID_IADs, domain.put()));
    VariantHolder mixed;
    char16_t attribute[] = u"ntMixedDomain";
    EXPECT_EQ(c.read, domain->Get(attribute, &mixed.value));
    if (c.read == S_OK) {
      EXPECT_EQ(VT_I4, mixed.value.vt);
      EXPECT_EQ(c.stored, mixed.value.lVal);
    }
  }

  ComRef<IADs> user;
  ASSERT_EQ(S_OK, ADsOpenObject(u"LDAP://CN=Alice Example,CN=Users,DC=corp,DC=example,DC=test", nullptr, nullptr,
                                ADS_SECURE_AUTHENTICATION, IID_IADsUser, user.put()));
  // The name comes back as a BSTR that the caller owns, hence the SysFreeString below. It is the
  // relative name, "CN=Alice Example", not the full path.
  BSTR name = nullptr;
  ASSERT_EQ(S_OK, user->get_Name(&name));
  EXPECT_EQ("CN=Alice Example", sim::utf16To8(name));
  SysFreeString(name);
  // Token groups are read only once loaded into the cache.
  char16_t tokenGroups[] = u"TokenGroups";
  VariantHolder groups;
  EXPECT_EQ(E_ADS_PROPERTY_NOT_FOUND, user->Get(tokenGroups, &groups.value));
  LPWSTR attribute = tokenGroups;
  VariantHolder names;
  // GetInfoEx wants the attribute names as an array inside a variant, even for a single name.
  ASSERT_EQ(S_OK, ADsBuildVarArrayStr(&attribute, 1, &names.value));
  ASSERT_EQ(S_OK, user->GetInfoEx(names.value, 0));
  ASSERT_EQ(S_OK, user->Get(tokenGroups, &groups.value));
  // The result is an array of variants, one for each of Alice's two groups, and each variant holds
  // a SID as a byte array. Index 1 is Users because the fixture lists that group second.
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, groups.value.vt);
  ASSERT_EQ(2u, groups.value.parray->rgsabound[0].cElements);
  // This points straight into the array held by groups, so it is valid as long as that holder
  // keeps its value.
  const auto* elements = static_cast<const VARIANT*>(groups.value.parray->pvData);
  EXPECT_EQ(VT_ARRAY | VT_UI1, elements[1].vt);
  EXPECT_EQ(sim::accountSidOf("Users"), sim::sidText(elements[1].parray->pvData));
}

TEST_F(AdsiTest, SearchesTheFiltersItKnows) {
  ComRef<IDirectorySearch> search;
  ASSERT_EQ(S_OK, ADsOpenObject(u"LDAP://DC=corp,DC=example,DC=test", nullptr, nullptr, ADS_SECURE_AUTHENTICATION,
                                IID_IDirectorySearch, search.put()));
  // Asks for the whole subtree in pages of 1000. The users sit under CN=Users, below the domain
  // object the search starts from.
  ADS_SEARCHPREF_INFO preferences[2]{};
  preferences[0].dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
  preferences[0].vValue.dwType = ADSTYPE_INTEGER;
  preferences[0].vValue.Integer = ADS_SCOPE_SUBTREE;
  preferences[1].dwSearchPref = ADS_SEARCHPREF_PAGESIZE;
  preferences[1].vValue.dwType = ADSTYPE_INTEGER;
  preferences[1].vValue.Integer = 1000;
  EXPECT_EQ(S_OK, search->SetSearchPreference(preferences, 2));

  // The account was added as "alice", so finding it as ALICE shows that names match without regard
  // to case.
  EXPECT_EQ(std::vector<std::string>{"lastLogonTimestamp=133000000000000000;"},
            rows(*search, u"(&(objectclass=user)(objectclass=person)(samaccountname=ALICE))", {u"lastLogonTimestamp"}));
  // One empty string means that Bob was found but has no such column; an empty list would mean
  // that he was not found.
  EXPECT_EQ(std::vector<std::string>{""},
            rows(*search, u"(&(objectclass=user)(objectclass=person)(samaccountname=bob))", {u"lastLogonTimestamp"}));
  // An escaped name is the name itself, never a pattern.
  EXPECT_TRUE(rows(*search, u"(&(objectclass=user)(objectclass=person)(samaccountname=\\2a))", {u"samAccountName"})
                  .empty());
  // Columns come back in the order they were asked for and spelled as in the request:
  // samaccountname here, samAccountName in the next search.
  EXPECT_EQ(std::vector<std::string>{"samaccountname=Auditors;description=They read the logs;"},
            rows(*search, u"(&(objectCategory=group))", {u"samaccountname", u"description"}));
  EXPECT_EQ((std::vector<std::string>{
                "ADsPath=LDAP://CN=Alice Example,CN=Users,DC=corp,DC=example,DC=test;samAccountName=alice;",
                "ADsPath=LDAP://CN=Bob,CN=Users,DC=corp,DC=example,DC=test;samAccountName=bob;"}),
            rows(*search, u"(&(objectCategory=person)(objectClass=user))", {u"ADsPath", u"samAccountName"}));

  // A bare presence test, an unescaped star in a name and an extra clause are outside the filters
  // this search accepts. They must fail at the start with an error, because an empty result would
  // look like "no match".
  for (const char16_t* filter : {u"(objectClass=*)", u"(&(objectclass=user)(objectclass=person)(samaccountname=*))",
                                 u"(&(objectclass=user)(objectclass=person)(samaccountname=a)(cn=b))"}) {
    HRESULT started = S_OK;
    EXPECT_TRUE(rows(*search, filter, {u"samAccountName"}, &started).empty());
    EXPECT_EQ(E_ADS_INVALID_FILTER, started) << sim::utf16To8(filter);
  }
}

// Checks the error for a bad path, a missing object and an interface the object does not offer,
// then for a domain that cannot be reached.
TEST_F(AdsiTest, OpeningFailures) {
  struct Case {
    const char16_t* path;
    IID iid;
    HRESULT result;
  };
  const Case cases[] = {
      {u"rootDSE", IID_IADs, E_ADS_BAD_PATHNAME},
      {u"LDAP://CN=Nobody,CN=Users,DC=corp,DC=example,DC=test", IID_IADs, E_ADS_NO_SUCH_OBJECT},
      {u"LDAP://rootDSE", IID_IDirectorySearch, E_NOINTERFACE},
      {u"LDAP://DC=corp,DC=example,DC=test", IID_IADsUser, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Starts as a non-null dummy pointer, so the check below proves that a failed open clears the
    // result and does not merely leave it alone.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.result, ADsOpenObject(c.path, nullptr, nullptr, ADS_SECURE_AUTHENTICATION, c.iid, &object))
        << sim::utf16To8(c.path);
    EXPECT_EQ(nullptr, object);
  }
  void* object = nullptr;
  // Here the domain is still set but its directory is switched off; further down the domain is
  // removed altogether. Callers see the same "server down" error in both cases.
  sim::setDomainDirectory(false);
  EXPECT_EQ(E_ADS_SERVER_DOWN, ADsOpenObject(u"LDAP://rootDSE", nullptr, nullptr, 1, IID_IADs, &object));
  sim::clearDomain();
  EXPECT_EQ(E_ADS_SERVER_DOWN, ADsOpenObject(u"LDAP://rootDSE", nullptr, nullptr, 1, IID_IADs, &object));
}

}  // namespace
}  // namespace win
