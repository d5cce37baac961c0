/*
 * Pins the HTML that the form controls produce, exact to the space in most checks, and the rules
 * by which they take, convert and validate values. Each control is built on its own, given a value
 * and flags and then rendered, so no form or request is involved. Values go in raw through
 * setValue and are escaped only on the way out, in render. Limits are checked in validate, which
 * throws, while number conversion fails later, in getIntValue. The tests share no state.
 */
#include "web/server/field.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "platform/common/validation_exception.h"
#include "web/server/choice_fields.h"
#include "web/server/input_fields.h"
#include "web/server/js_tree.h"

namespace Velun {
namespace {

// Text is escaped for a double-quoted attribute: a"b%c'd becomes a&quot;b&#37;c'd, with the single
// quote left alone. Masked text fields and password fields hold a value that must not show up in
// the markup.
TEST(FieldTest, InputControlsRender) {
  Button submit(Button::SUBMIT, "go");
  TextField quoted("t");
  quoted.setValue(std::string("a\"b%c'd"));
  TextField bounded("n", 20, 10);
  bounded.title = "T";
  bounded.setDisabled(true);
  TextField masked("k");
  masked.setMasked();
  masked.setValue(std::string("secret"));
  PasswordField password("p");
  password.setValue(std::string("secret"));
  TextArea area("a", 40, 5);
  area.setValue(std::string("<b>"));
  HiddenField hidden("h");
  hidden.setValue(std::string("50%"));
  CheckBox box("c");
  box.setValue(std::string("yes"));
  box.setDisabled(true);
  box.disabledText = "disabled";
  CheckBox off("o");
  off.setValue(std::string("0"));

  // The cases refer to the controls instead of copying them, so render dispatches to the real
  // control type and the controls must outlive the table.
  struct Case {
    Field& field;
    std::string html;
  };
  const Case cases[] = {
      {submit, "<input type=\"SUBMIT\" name=\"go\" id=\"go\" value=\"Submit\" />"},
      {quoted, "<input type=\"text\"   name=\"t\"  id=\"t\"  value=\"a&quot;b&#37;c'd\" >"},
      {bounded, "<input type=\"text\"   name=\"n\"  id=\"n\"  value=\"\" maxlength=\"10\" size=\"20\" title=\"T\" disabled  >"},
      {masked, "<input type=\"password\"   name=\"k\"  id=\"k\"  value=\"\" >"},
      {password, "<input type=\"password\"   name=\"p\"  id=\"p\" maxlength=\"128\" >"},
      {area, "<textarea   name=\"a\"  id=\"a\" rows=\"5\" cols=\"40\" >&lt;b&gt;</textarea>"},
      {hidden, "<input type=\"hidden\"   name=\"h\"  id=\"h\"  value=\"50&#37;\">"},
      {box, "<input type=\"checkbox\" name=\"c\" id=\"c\" value=\"1\" checked  onclick=\"return false\" "
            "disabled=\"disabled\" >"},
      {off, "<input type=\"checkbox\" name=\"o\" id=\"o\" value=\"1\" >"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field.render(), c.html) << c.field.name;
  // A check box keeps its state as a number: "yes" reads back as 1 and "0" as 0. getValue stays
  // empty even for a ticked box, so callers must ask for the number.
  EXPECT_EQ(box.getIntValue(), 1);
  EXPECT_EQ(box.getValue(), "");
  EXPECT_EQ(off.getIntValue(), 0);
}

// The limit itself is allowed: with a maximum of 10, ten letters pass and eleven throw.
TEST(FieldTest, LengthBoundsAndValidators) {
  TextField field("t", 0, 10);
  field.setValue(std::string(10, 'a'));
  EXPECT_NO_THROW(field.validate());
  field.setValue(std::string(11, 'a'));
  EXPECT_THROW(field.validate(), ValidationException);
  // The limit counts bytes, not letters, so these six letters are refused although six is below
  // 10.
  field.setValue(std::string("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"));  // 6 letters, 12 bytes
  try {
    field.validate();
    FAIL();
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Number of characters not in bound. Must be less than '10' characters");
  }

  // Counts its calls through a pointer, because the control owns the validator and the test needs
  // the count afterwards. The counters must outlive the control.
  struct Failing : Validatable {
    explicit Failing(int* calls) : calls(calls) {}
    void validate() override {
      ++*calls;
      throw ValidationException("first");
    }
    int* calls;
  };
  int first = 0;
  int second = 0;
  TextField checked("c");
  checked.validators = {std::make_shared<Failing>(&first), std::make_shared<Failing>(&second)};
  EXPECT_THROW(checked.validate(), ValidationException);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "the first failure ends the control's validation";

  // A leading sign is accepted, so "+7" reads as 7.
  TextField number("n");
  for (const auto& [text, value] : std::vector<std::pair<std::string, int>>{{"-12", -12}, {"+7", 7}}) {
    number.setValue(text);
    EXPECT_EQ(number.getIntValue(), value);
  }
  // Setting a bad number does not fail; reading it does. The three cases are trailing letters, no
  // digits, and a value beyond the range of int.
  for (const char* bad : {"12a", "", "99999999999"}) {
    number.setValue(std::string(bad));
    EXPECT_THROW(number.getIntValue(), boost::bad_lexical_cast) << bad;
  }
}

// The choice controls mark as chosen the option whose value equals the one set, here "1" with the
// label Alert.
TEST(FieldTest, ChoiceControlsRender) {
  ComboBox combo("f");
  combo.options = {{"0", "Emergency"}, {"1", "Alert"}};
  combo.setValue(std::string("1"));
  EXPECT_EQ(combo.render(), "<select   name=\"f\"  id=\"f\"  >\n<option value=\"0\">Emergency</option>\n"
                            "<option value=\"1\" selected>Alert</option>\n </select>\n");

  // The severity class needs both the value "2" and the label "Warning", compared as text:
  // "warning" and "02" each miss it. The last option shows that values and labels are both
  // escaped. Disabling the list disables its options one by one.
  ComboBox levels("l");
  levels.options = {{"2", "Warning"}, {"2", "warning"}, {"02", "Warning"}, {"it's", "<x>"}};
  levels.setDisabled(true);
  const std::string html = levels.render();
  EXPECT_NE(html.find("<option value=\"2\" class=\"criticality-WARNING\" disabled=\"disabled\">Warning</option>"),
            std::string::npos);
  EXPECT_NE(html.find("<option value=\"2\" disabled=\"disabled\">warning</option>"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"02\" disabled=\"disabled\">Warning</option>"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"it&#39;s\" disabled=\"disabled\">&lt;x&gt;</option>"), std::string::npos);

  RadioGroup group("g");
  group.options = {{"0", "Off"}, {"1", "On"}};
  group.setValue(std::string("1"));
  EXPECT_EQ(group.render(),
            "<label class='label_g_0'><input type=\"radio\"  name=\"g\" id=\"g_0\" value=\"0\" > Off</label>"
            "<label class='label_g_1'><input type=\"radio\"  name=\"g\" id=\"g_1\" value=\"1\" checked  > On</label>");
  // Disabled radio buttons stay in the form and only have their clicks cancelled.
  group.setDisabled(true);
  group.lineBreaks = true;
  const std::string guarded = group.render();
  // value="0" is 9 characters long, so the guard must follow it directly. Were both texts absent,
  // npos + 9 would wrap to 8 and the check would still fail.
  EXPECT_EQ(guarded.find(" onclick=\"return false\""), guarded.find("value=\"0\"") + 9);
  EXPECT_NE(guarded.find("checked  onclick=\"return false\" > On</label><br>"), std::string::npos);

  // A group can also be given ready-made buttons instead of options. Their labels then carry no
  // class, while the ids are still built from the group's name and the button's value.
  RadioGroup buttons("r");
  buttons.buttons = {RadioButton("Include", "Include"), RadioButton("Exclude", "Exclude")};
  buttons.setValue(std::string("Exclude"));
  EXPECT_EQ(buttons.render(),
            "<label><input type=\"radio\"  name=\"r\" id=\"r_Include\" value=\"Include\" > Include</label>"
            "<label><input type=\"radio\"  name=\"r\" id=\"r_Exclude\" value=\"Exclude\" checked  > Exclude</label>");
  // A button renders nothing by itself; the group draws it.
  EXPECT_EQ(RadioButton("a", "b").render(), "");
}

// Nodes are appended to treeData as text, which is why their order and the trailing comma after
// each entry are part of the expected value. A tree without nodes must still render a valid empty
// array.
TEST(FieldTest, TreeData) {
  JSTree tree("jstreeAuPolicy", "", "Selected: ", true, true, false, false);
  EXPECT_NE(tree.render().find("'data' : []"), std::string::npos);
  // Slashes are dropped from ids and texts, and from the parent id as well, so a child can name
  // its parent as "a/b" and still meet the stored 'ab'. The child added without a parent lands
  // under the same root.
  tree.addRootNode(JSTreeNode("a/b", "Object/Access"));
  tree.addChildNode(JSTreeNode("c1", "File System", "it's (x)", true, true));
  tree.addChildNode(JSTreeNode("c2", "Registry"), "a/b");
  EXPECT_EQ(tree.treeData,
            "[{'id' : 'ab' , 'parent' : '#' , 'text' : 'ObjectAccess' } ,"
            "{'id' : 'c1' , 'parent' : 'ab' , 'text' : '<b>File System</b> - its x' , 'state' : { 'selected' : true } } ,"
            "{'id' : 'c2' , 'parent' : 'ab' , 'text' : 'Registry' ,  'state' : { 'selected' : false } } ,");
  // The search plugin is there even with all flags off. The first two flags together add checkbox
  // and wholerow, the last one adds sort.
  EXPECT_EQ(tree.pluginList(), "'search', 'checkbox', 'wholerow'");
  EXPECT_EQ(JSTree("t", "", "", false, false, false, true).pluginList(), "'search', 'sort'");
  EXPECT_EQ(JSTree("t", "", "", false, false, false, false).pluginList(), "'search'");

  // Each text ends up in a different context, so each needs its own escaping: the name in an id,
  // the second argument in an attribute value, the third inside a script element, which a literal
  // closing tag would end early.
  JSTree hostile("t\"x", "\" onfocus=\"alert(1)", "</script><script>alert(1)//", false, false, false, false);
  const std::string html = hostile.render();
  EXPECT_NE(html.find("value=\"&quot; onfocus=&quot;alert(1)\""), std::string::npos);
  EXPECT_EQ(html.find("</script><script>"), std::string::npos);
  EXPECT_NE(html.find("id=\"t&quot;x\""), std::string::npos);
  EXPECT_NE(html.find("disabled></textarea>"), std::string::npos);
}

}  // namespace
}  // namespace Velun
