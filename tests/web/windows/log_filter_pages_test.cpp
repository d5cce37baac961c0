// The log filter pages of the Windows site: the ordered list with its buttons and sources, and
// the edit form's round trip, its expression checks and its alert levels.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "log_pages_fixture.h"
#include "platform/common/html.h"
#include "platform/common/wildcard.h"

namespace Velun::test {
namespace {

using FilterBody = std::vector<std::pair<std::string, std::string>>;

using LogFilterPagesTest = LogPagesTest;

// Every case gets its own configuration and site, requests /filter once and searches the page for
// each expected text. The texts are searched separately, so their order in the case table has no
// meaning.
TEST_F(LogFilterPagesTest, ListShowsTheFiltersInOrder) {
  // The local and policy rows go to buildLog as they stand, and each entry of shown must occur on
  // the page character for character, spacing included.
  struct Case {
    const char* name;
    Rows local;
    Rows policy;
    std::vector<std::string> shown;
  };
  // In the three local case the criticality 3 of f1 shows as PRIORITY and the 4 of f3 as CRITICAL,
  // while match type 1 of f2 shows as Exclude. Its text a<b & 'c' must arrive with all four
  // special characters escaped. In the policy case the buttons carry p1, the uuid of the policy
  // row, and the local f1 survives only as a warning.
  const Case cases[] = {
      // A module without filters is given the default one; the list is empty once it is removed.
      {"empty", {{"Filter", "Filter1", logPageFilter("f1", "*")}}, {},
       {"<tr><td colspan='6'>There are no current log filters active.</td></tr>",
        "name=\"filter_count\"  id=\"filter_count\"  value=\"0\"",
        "Events will not be generated until a matching filter is configured.", logPageButtonHtml("ui_add", "Add", false)}},
      {"three local",
       {{"Filter", "Filter1", logPageFilter("f1", "*error*", false, 3)},
        {"Filter", "Filter2", logPageFilter("f2", "a<b & 'c'", true, 1, 1)},
        {"Filter", "Filter3", logPageFilter("f3", "x", false, 4)}},
       {},
       {"<tr class=\"row-PRIORITY\">", "<td class=\"severity-text\">PRIORITY</td>", "<td>*error*</td>",
        "<td>a&lt;b &amp; &#39;c&#39;</td>", "<td>Exclude</td>", logPageButtonHtml("movedown-f1", "Down", false),
        logPageButtonHtml("moveup-f2", "Up", false), logPageButtonHtml("moveup-f3", "Up", false),
        "<tr class=\"row-CRITICAL\">", "name=\"filter_count\"  id=\"filter_count\"  value=\"3\"",
        logPageButtonHtml("ui_add", "Add", false), "<span class='success'>LR</span>"}},
      // Policy filters replace the local list whole: every button is disabled, Add too.
      {"policy",
       {{"Filter", "Filter1", logPageFilter("f1", "local", false)}},
       {{"Filter", "Filter1", logPageFilter("p1", "policy", false)}},
       {logPageButtonHtml("modify-p1", "Modify", true), logPageButtonHtml("delete-p1", "Delete", true),
        logPageButtonHtml("movedown-p1", "Down", true), logPageButtonHtml("ui_add", "Add", true),
        "<i class='fa fa-exclamation-triangle'></i>AGP</span>",
        htmlEscape("Local registry Log Filters were found and ignored due to GPO log filters")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filters are loaded into this object, so reusing it would let the rows of one case turn up in
    // the next.
    configuration = std::make_shared<LogAudit::Configuration>(1);
    buildLog(c.local, c.policy);
    // The empty case begins with f1 in the chain and removes it through the page's own Delete
    // button, since loading no rows would not give an empty list.
    if (std::string(c.name) == "empty") {
      ASSERT_EQ(location(postForm("/filter", {{"delete-f1", "Delete"}})), "/filter");
    }
    const reply page = get("/filter");
    ASSERT_EQ(page.status, 200);
    for (const auto& text : c.shown) EXPECT_NE(page.content.find(text), std::string::npos) << text;
    // The site was constructed from raw pointers to the service and the settings, so it is dropped
    // before the next buildLog sets up again. The fixture's TearDown lets go in the same order,
    // site first and module after.
    windows.reset();
    module.reset();
  }
}

// The steps run on one site and build on each other: every expected order is the result of its
// button applied to the order before it.
TEST_F(LogFilterPagesTest, UpDownAndDeleteReorderTheChain) {
  buildLog({{"Filter", "Filter1", logPageFilter("f1", "a")},
            {"Filter", "Filter2", logPageFilter("f2", "b")},
            {"Filter", "Filter3", logPageFilter("f3", "c")}});
  struct Step {
    const char* button;
    const char* action;
    std::vector<std::string> order;
  };
  // Starting from f1 f2 f3, Up on f2 gives f2 f1 f3, Down on f2 restores f1 f2 f3, Up on f3 gives
  // f1 f3 f2, and deleting f3 leaves f1 f2. Moving or adding a step means working out all later
  // orders again.
  const Step steps[] = {
      {"moveup-f2", "Up", {"f2", "f1", "f3"}},
      {"movedown-f2", "Down", {"f1", "f2", "f3"}},
      {"moveup-f3", "Up", {"f1", "f3", "f2"}},
      {"delete-f3", "Delete", {"f1", "f2"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.button);
    const reply rep = postForm("/filter", {{step.button, step.action}});
    EXPECT_EQ(location(rep), "/filter");
    // This reads the chain from the configuration under its lock, so it proves the change itself
    // and not just what the page displays.
    EXPECT_EQ(filterUuids(), step.order);
    EXPECT_NE(follow(rep).find(AgentWebSite::PENDING_NOTICE), std::string::npos);
  }
  // A post with another nonce changes nothing.
  get("/filter");
  // The body names f1, which is still in the chain at this point. Had the post been accepted, the
  // last check would find f2 alone.
  const reply rep = get("/filter", request::POST, {{"delete-f1", "Delete"}, {"nonce", "forged"}});
  EXPECT_EQ(location(rep), "/filter");
  EXPECT_NE(follow(rep).find(Form::NONCE_MISMATCH), std::string::npos);
  EXPECT_EQ(filterUuids(), (std::vector<std::string>{"f1", "f2"}));
}

class SetFilterPageTest : public LogPagesTest {
 protected:
  // Add has to be posted first, because /setfilter needs an edit begun from the list. The given
  // values are appended to the defaults, so a field named in both is sent twice and the later one
  // counts: CefAlertLevel goes out as 7 and then x, and the test below sees x take effect.
  reply addFilter(const FilterBody& values) {
    EXPECT_EQ(location(postForm("/filter", {{"ui_add", "Add"}})), "/setfilter");
    FilterBody body = {{"str_match_type", "0"}, {"VelunAlertLevel", "2"}, {"SyslogAlertLevel", "5"},
                       {"CefAlertLevel", "7"}, {"LeefAlertLevel", "9"}};
    body.insert(body.end(), values.begin(), values.end());
    return postForm("/setfilter", body);
  }
  // A newly saved filter stands at the end of the chain. The lock covers only the lookup; the
  // shared pointer keeps the filter alive for the caller afterwards. An empty chain gives null.
  std::shared_ptr<LogAudit::Filter> lastFilter() {
    Configuration::Lock lock(*configuration);
    return configuration->getFilters().empty() ? nullptr : configuration->getFilters().back();
  }
};

// Each case adds one more filter to the same chain, then checks the stored object field by field
// instead of the page's rendering of it.
TEST_F(SetFilterPageTest, SavedFiltersCompileAndKeepTheirLevels) {
  buildLog({{"Filter", "Filter1", logPageFilter("f1", "first")}});
  // The capture must exist before the first save, as the message checked at the end is logged
  // during the loop.
  LogCapture log;
  struct Case {
    FilterBody values;
    bool regex;
    LogAudit::Filter::Criticalities levels;
    const char* matches;
  };
  // The posted levels 2, 5, 7 and 9 become {2, 5, 5, 5, 7, 9}: the syslog level fills three
  // places. With CefAlertLevel x the values before it are taken, 2 and 5, and the last two places
  // stay at 0 and 1, even though LeefAlertLevel was a valid 9.
  const Case cases[] = {
      {{{"str_match", "*error*"}}, false, {2, 5, 5, 5, 7, 9}, "an error here"},
      {{{"str_match", "^a+b$"}, {"dw_regex", "1"}, {"str_match_type", "1"}}, true, {2, 5, 5, 5, 7, 9}, "aab"},
      // A level that is no number keeps the defaults from it on.
      {{{"str_match", "x"}, {"CefAlertLevel", "x"}}, false, {2, 5, 5, 5, 0, 1}, "x"},
      // This page runs no control checks: the length limit is the browser's.
      {{{"str_match", std::string(600, 'q')}}, false, {2, 5, 5, 5, 7, 9}, nullptr},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters because one case uses a term of 600.
    SCOPED_TRACE(c.values.front().second.substr(0, 20));
    const reply rep = addFilter(c.values);
    ASSERT_EQ(location(rep), "/filter") << follow(rep);
    const auto filter = lastFilter();
    ASSERT_NE(filter, nullptr);
    // This takes the first value of the case as the search term, so str_match must stay in front
    // in each case.
    EXPECT_EQ(filter->matchText, c.values.front().second);
    EXPECT_EQ(filter->useRegex, c.regex);
    EXPECT_EQ(filter->criticality, c.levels);
    EXPECT_EQ(filter->state, AgentEntity::STATE_NEW);
    // Any decision will do here: the regex case is saved with match type 1, the others with 0, and
    // both kinds have to recognise their sample text. A null sample skips the check.
    if (c.matches != nullptr) {
      EXPECT_NE(filter->match(c.matches), LogAudit::Filter::Decision::UNDECIDED);
    }
    EXPECT_NE(follow(rep).find("Log filter configuration updated successfully"), std::string::npos);
  }
  // One filter was loaded and four were saved.
  EXPECT_EQ(filterUuids().size(), 5u);
  EXPECT_TRUE(log.contains("Criticality conversion error - Invalid Argument: invalid stoi argumentDefault criticalities "
                           "will be used."));
}

TEST_F(SetFilterPageTest, RefusedTermsComeBackOnTheForm) {
  buildLog({{"Filter", "Filter1", logPageFilter("f1", "first")}});
  // The chain is remembered here and compared after each of the three refusals.
  const std::vector<std::string> before = filterUuids();
  // An expression that does not compile: the validator's note and the wildcard suggestion.
  reply rep = addFilter({{"str_match", "a(b"}, {"dw_regex", "1"}});
  // The group in a(b is never closed, so with dw_regex set the term cannot compile.
  EXPECT_EQ(location(rep), "/setfilter");
  std::string page = follow(rep);
  EXPECT_NE(page.find(htmlEscape("Do you mean this '" + wildcardToRegex("a(b", false) + "' in Regular Expression?")),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("value=\"a(b\""), std::string::npos);
  // The alert levels posted come back too.
  EXPECT_EQ(selectedOption(page, "VelunAlertLevel"), "Warning");
  // These are addFilter's defaults: 5 reads as Notice and 2 as Warning, while the CEF level is
  // shown as its number.
  EXPECT_EQ(selectedOption(page, "SyslogAlertLevel"), "Notice");
  EXPECT_EQ(selectedOption(page, "CefAlertLevel"), "7");
  EXPECT_EQ(filterUuids(), before);

  rep = addFilter({{"str_match", ""}});
  EXPECT_EQ(location(rep), "/setfilter");
  EXPECT_NE(follow(rep).find(htmlEscape("'General Search Term' must contain 1-512 characters")), std::string::npos);
  EXPECT_EQ(filterUuids(), before);

  // A post without the nonce of the form shown is refused.
  ASSERT_EQ(location(postForm("/filter", {{"ui_add", "Add"}})), "/setfilter");
  get("/setfilter");
  // The request is sent with get, not postForm, so that no nonce is in the body. The form was
  // opened and shown just before, which leaves the missing nonce as the reason for the refusal.
  rep = get("/setfilter", request::POST, {{"str_match", "forged"}, {"str_match_type", "0"}});
  EXPECT_EQ(location(rep), "/setfilter");
  EXPECT_NE(follow(rep).find(Form::NONCE_MISMATCH), std::string::npos);
  EXPECT_EQ(filterUuids(), before);
}

TEST_F(SetFilterPageTest, ModifyEditsACopyUntilSaved) {
  buildLog({{"Filter", "Filter1", logPageFilter("f1", "old")}, {"Filter", "Filter2", logPageFilter("f2", "other")}});
  ASSERT_EQ(location(postForm("/filter", {{"modify-f1", "Modify"}})), "/setfilter");
  EXPECT_NE(get("/setfilter").content.find("value=\"old\""), std::string::npos);
  // A refused save leaves the stored filter as it was.
  reply rep = postForm("/setfilter", {{"str_match", "new("}, {"dw_regex", "1"}, {"str_match_type", "0"}});
  EXPECT_EQ(location(rep), "/setfilter");
  {
    // The block gives the lock back before the next post, whose save changes this same
    // configuration.
    Configuration::Lock lock(*configuration);
    EXPECT_EQ(configuration->getFilters()[0]->matchText, "old");
  }
  rep = postForm("/setfilter", {{"str_match", "new"}, {"str_match_type", "1"}, {"VelunAlertLevel", "4"},
                                {"SyslogAlertLevel", "2"}, {"CefAlertLevel", "10"}, {"LeefAlertLevel", "1"}});
  EXPECT_EQ(location(rep), "/filter");
  // The saved copy takes over both the uuid and the place of the filter it was made from.
  EXPECT_EQ(filterUuids(), (std::vector<std::string>{"f1", "f2"}));
  Configuration::Lock lock(*configuration);
  EXPECT_EQ(configuration->getFilters()[0]->matchText, "new");
  EXPECT_EQ(configuration->getFilters()[0]->matchType, LogAudit::Filter::EXCLUDE);
  // Velun level 4 comes first, syslog level 2 fills the next three places, then follow CEF 10 and
  // LEEF 1.
  EXPECT_EQ(configuration->getFilters()[0]->criticality, (LogAudit::Filter::Criticalities{4, 2, 2, 2, 10, 1}));
}

TEST_F(SetFilterPageTest, AStoredFilterIsNotChangedByALaterPost) {
  buildLog({{"Filter", "Filter1", logPageFilter("f1", "first")}});
  // A refused save, then a good one: the session still asks for the stored form to be shown again.
  ASSERT_EQ(location(addFilter({{"str_match", ""}})), "/setfilter");
  ASSERT_EQ(location(postForm("/setfilter", {{"str_match", "kept"}, {"str_match_type", "0"}})), "/filter");
  // The pointer refers to the object in the chain, so any later write into that filter would show
  // through it.
  const auto saved = lastFilter();
  ASSERT_EQ(saved->matchText, "kept");
  // Posting that form again must not write into the filter the chain now uses.
  const reply rep = postForm("/setfilter", {{"str_match", ""}, {"str_match_type", "1"}});
  EXPECT_EQ(location(rep), "/");
  EXPECT_EQ(saved->matchText, "kept");
  // The last post asked for match type 1, so INCLUDE here means that the value saved with 0 was
  // left alone.
  EXPECT_EQ(saved->matchType, LogAudit::Filter::INCLUDE);
  // f1 and the one saved filter: the repeated post did not add another either.
  EXPECT_EQ(filterUuids().size(), 2u);
}

}  // namespace
}  // namespace Velun::test
