/*
 * Covers the way text reaches a page: templates replace @@@NAME@@@ placeholders with values, a
 * notification area renders its messages into two such placeholders, and scriptString encodes text
 * for use inside a script. Persistent values stay for later renders, while one-shot values are
 * used up by the next one.
 */
#include "web/server/page_template.h"

#include <gtest/gtest.h>

#include "web/server/notification_area.h"
#include "web/server/script_text.h"

namespace Velun {
namespace {

TEST(PageTemplateTest, RenderTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // An unset name such as Z vanishes, but text that is no valid placeholder stays as it is. In
  // "@@@@X@@@@" the outer @ on each side is literal. V shows that inserted values are not scanned
  // again, although Y is set.
  const Case cases[] = {
      {"a@@@X@@@b@@@Z@@@c", "a[x]bc"},
      {"@@@X-Y@@@ @@@@@@", "@@@X-Y@@@ @@@@@@"},
      {"@@@@X@@@@", "@[x]@"},
      {"@@@X@@@@@@X@@@", "[x][x]"},
      {"@@@V@@@", "@@@Y@@@"},
      {"@@", "@@"},
      {"@@@X@@", "@@@X@@"},
  };
  for (const Case& c : cases) {
    PageTemplate page(c.text);
    page.set("X", "[x]", PageTemplate::PERSISTENT);
    page.set("Y", "[y]", PageTemplate::PERSISTENT);
    page.set("V", "@@@Y@@@", PageTemplate::PERSISTENT);
    EXPECT_EQ(page.render(), c.expected) << c.text;
  }
}

TEST(PageTemplateTest, OneShotValuesWinOnceAndKindsOutsideTheTwoAreIgnored) {
  PageTemplate page("@@@X@@@|@@@N@@@");
  page.set("X", "kept", PageTemplate::PERSISTENT);
  page.set("X", "once", PageTemplate::ONE_SHOT);
  page.set("X", "ignored", 2);
  // The largest 32-bit unsigned value must not turn negative.
  page.setNumber("N", 4294967295u, PageTemplate::PERSISTENT);
  EXPECT_EQ(page.render(), "once|4294967295");
  EXPECT_EQ(page.render(), "kept|4294967295");
  // A copy is independent: filling it leaves the master as it was.
  PageTemplate copy = page;
  copy.set("X", "copy", PageTemplate::ONE_SHOT);
  EXPECT_EQ(copy.render(), "copy|4294967295");
  EXPECT_EQ(page.render(), "kept|4294967295");
}

// Output is ordered by severity, not by the order of adding: the error comes before the warning
// added earlier. Line breaks become <br/>, and the unknown kind 3 falls back to the default block.
TEST(NotificationAreaTest, BlocksOrderEscapingAndOneShots) {
  NotificationArea area("P", "O");
  area.add("a\nb", NotificationArea::WARNING, false);
  area.add("kept <&\"%'>", NotificationArea::NOTICE, true);
  area.add("first", NotificationArea::ERROR, false);
  area.add("odd", 3, false);
  PageTemplate page("@@@P@@@|@@@O@@@");
  area.fill(page);
  const std::string text = page.render();
  const std::string error = "<div class=\"notification-area critical\"><span> <i class='fa fa-exclamation-triangle'></i> "
                            "Error&nbsp;</span>first<br/></div>";
  const std::string warning = "<div class=\"notification-area warning\"><span> <i class='fa fa-exclamation-triangle'>"
                              "</i> Warning&nbsp;</span>a<br/>b<br/></div>";
  const std::string odd = "<div class=\"notification-area default\"><span> <i class='fa fa-check'></i> Success&nbsp;"
                          "</span>odd<br/></div>";
  const std::string notice = "<div class=\"notification-area info\"><span> <i class='fa fa-exclamation-triangle'></i> "
                             "Notice&nbsp;</span>kept &lt;&amp;&quot;&#37;&#39;&gt;<br/></div>";
  EXPECT_EQ(text, notice + "|" + error + warning + odd);

  // One-shot messages show once; the persistent one stays.
  PageTemplate again("@@@P@@@|@@@O@@@");
  // The first fill already used up the one-shot messages, so the second placeholder is empty.
  area.fill(again);
  EXPECT_EQ(again.render(), notice + "|");
  area.add("x", NotificationArea::WARNING, false);
  area.addOnce("done", NotificationArea::SUCCESS);
  // addOnce drops the waiting one-shot "x" but keeps the persistent notice, which leaves two.
  // Removing the notices then leaves only "done".
  ASSERT_EQ(area.notifications().size(), 2u);
  EXPECT_EQ(area.notifications().back().text, "done");
  area.remove(NotificationArea::NOTICE);
  EXPECT_EQ(area.notifications().size(), 1u);
}

TEST(ScriptTextTest, NothingCanLeaveTheString) {
  EXPECT_EQ(scriptString("Selected: 3"), "\"Selected: 3\"");
  EXPECT_EQ(scriptString("</script><b>\"'\\\n"), "\"\\u003C\\u002Fscript\\u003E\\u003Cb\\u003E\\u0022\\u0027\\u005C\\u000A\"");
  // Characters beyond U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
  EXPECT_EQ(scriptString("\xe2\x82\xac\xf0\x9f\x98\x80"), "\"\\u20AC\\uD83D\\uDE00\"");
  // A byte that is not valid UTF-8 becomes the replacement character.
  EXPECT_EQ(scriptString("\xff"), "\"\\uFFFD\"");
}

}  // namespace
}  // namespace Velun
