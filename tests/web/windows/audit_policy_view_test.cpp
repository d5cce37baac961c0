/*
 * Checks the read-only view of the system's audit policy at /ViewAdvAuditPolicy against a
 * simulated audit store. The tests write subcategory settings or add a fault through the win::sim
 * functions, then build the site and search the returned page for fragments of text. That
 * simulated state lives outside the fixture object, which is why the teardown clears the faults.
 * The last test covers posts to the view, which are held against the nonce of the view shown
 * before.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "web/server/form.h"
#include "win/error.h"
#include "win/sim/security/audit_catalog.h"
#include "win/sim/security/audit_store.h"
#include "win/sim/host/faults.h"
#include "windows_site_fixture.h"

namespace Velun::test {
namespace {

class AuditPolicyViewTest : public WindowsPageTest {
 protected:
  // Faults go before the base class tears the site down, so neither that work nor the next test
  // meets a call that was told to fail.
  void TearDown() override {
    win::sim::clearFaults();
    WindowsPageTest::TearDown();
  }
  // Bit 1 stands for success and bit 2 for failure, so 3 audits both and 0 shows as "Not
  // Configured". An unknown name ends this helper before the empty position is used, but an ASSERT
  // here does not end the calling test.
  static void setSubcategory(const char* name, win::ULONG bits) {
    const auto position = win::sim::auditSubcategoryByName(name);
    ASSERT_TRUE(position.has_value()) << name;
    win::sim::writeSubcategorySettings({{*position, bits}});
  }
};

TEST_F(AuditPolicyViewTest, ShowsEverySubcategoryWithWhatItAudits) {
  // The four settings cover each value the two bits can take, one subcategory for each.
  setSubcategory("Logon", 1);
  setSubcategory("Logoff", 2);
  setSubcategory("Account Lockout", 3);
  setSubcategory("Special Logon", 0);
  buildWindows();
  const reply page = get("/ViewAdvAuditPolicy");
  EXPECT_EQ(200, page.status);
  // The totals come from the simulated catalog, so a subcategory added there does not break this
  // test.
  const std::string counts = "<b>Categories: " + std::to_string(win::sim::auditCategories().size()) +
                             ", Sub-Categories : " + std::to_string(win::sim::auditSubcategories().size()) + "</b>";
  // The elements are spelled as std::string because a braced list in a range-for needs one type
  // throughout, and counts already is a string.
  for (const std::string& text :
       {std::string("<h1><i class=\"fa fa-fw fa-chevron-right\"></i> Advanced Audit Policy</h1>"),
        std::string("List of Advanced Audit Policy Categories and Sub-Categories"),
        std::string("<script src=\"/jstree.min.js\" defer></script>"),
        std::string("Click on the arrow(s) to open or close the tree branches."), counts,
        std::string("'text' : 'Logon - Success'"), std::string("'text' : 'Logoff - Failure'"),
        std::string("'text' : 'Account Lockout - Success and Failure'"),
        std::string("'text' : 'Special Logon - Not Configured'"),
        // The tree keeps no slash of a category's name.
        std::string("'parent' : '#' , 'text' : 'LogonLogoff'"), std::string("'sort'"),
        std::string("id=\"nonce\"")}) {
    EXPECT_NE(std::string::npos, page.content.find(text)) << text;
  }
  // Nothing may be selected and there are no checkboxes: this tree only shows the policy, unlike
  // the one in the objective form.
  EXPECT_EQ(std::string::npos, page.content.find("'selected' : true"));
  EXPECT_EQ(std::string::npos, page.content.find("'checkbox'"));
  EXPECT_EQ(std::string::npos, page.content.find("@@@"));
  EXPECT_EQ(std::string::npos, page.content.find("jquery3.5.1.min.js")) << "the frame's jQuery is the page's one";
}

TEST_F(AuditPolicyViewTest, AFailedQueryShowsTheReasonInPlaceOfTheTree) {
  win::sim::Fault fault;
  fault.operation = "AuditQuerySystemPolicy";
  // ERROR_ACCESS_DENIED is 5, the number at the end of the message expected in the page.
  fault.error = win::ERROR_ACCESS_DENIED;
  fault.count = 0;
  win::sim::addFault(fault);
  buildWindows();
  const reply page = get("/ViewAdvAuditPolicy");
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos,
            page.content.find("<p style=\"color:red\"> Failed to retrieve audit policy information: 5</p>"));
  // The line that otherwise holds the category counts stays in place but empty, as there is
  // nothing to count.
  EXPECT_NE(std::string::npos, page.content.find("<p><b></b></p>"));
  EXPECT_NE(std::string::npos, page.content.find("Advanced Audit Policy</h1>")) << "the frame and the view stay";
  EXPECT_EQ(std::string::npos, page.content.find("jstreeAuPolicy"));
}

TEST_F(AuditPolicyViewTest, PostsVerifyAgainstTheViewShown) {
  buildWindows();
  // A post with the view's nonce shows the view again.
  const reply again = postForm("/ViewAdvAuditPolicy", {});
  EXPECT_EQ(200, again.status);
  EXPECT_NE(std::string::npos, again.content.find("'text' : 'Logon - "));

  struct Case {
    const char* name;
    bool showFirst;
    const char* notice;
  };
  // The two cases differ in whether a view was fetched before the post, and each has its own
  // notice: a nonce that does not match the kept view, or no view to compare with.
  for (const Case& c : {Case{"another nonce", true, Form::NONCE_MISMATCH},
                        Case{"no view kept", false, "Your session has become invalid, please try again"}}) {
    SCOPED_TRACE(c.name);
    // Building anew drops the view kept from the case before; otherwise the second case would meet
    // a mismatch instead of a missing view.
    buildWindows();
    if (c.showFirst) get("/ViewAdvAuditPolicy");
    // Sent through get with the POST method so that the test can supply a wrong nonce itself.
    const reply refused = get("/ViewAdvAuditPolicy", request::POST, {{"nonce", "not the one shown"}});
    EXPECT_EQ("/", location(refused));
    // The notice is not in the refused reply, which only redirects; it appears on the page fetched
    // next.
    EXPECT_NE(std::string::npos, get("/").content.find(c.notice));
  }
}

}  // namespace
}  // namespace Velun::test
