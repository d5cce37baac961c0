/*
 * Drives a form through its round trip: render puts a fresh nonce into the page, load fills the
 * controls from a parsed request, and validate checks the nonce and then the controls. The
 * requests are raw HTTP text put through the real parser, so content type and method reach the
 * form as they would from a browser. The order matters, since a post can only match the nonce of
 * the latest render. Tests therefore render first, cut the nonce out of the HTML and send it back.
 */
#include "web/server/form.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "settings/validators/number_validator.h"
#include "web/server/choice_fields.h"
#include "web/server/http/request_parser.h"
#include "web/server/input_fields.h"
#include "web/server/js_tree.h"

namespace Velun {
namespace {

// A request as the parser makes it from a body of the content type.
http::server::request post(const std::string& body, const std::string& type = "application/x-www-form-urlencoded",
                           const char* method = "POST") {
  // Content-Length is the body's size in bytes; with any other number the parser would not see
  // exactly one complete request, and the check below would fail.
  const std::string text = std::string(method) + " /f HTTP/1.1\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  http::server::request req;
  http::server::request_parser parser;
  EXPECT_EQ(parser.parse(req, text.begin(), text.end()).first, http::server::request_parser::good);
  return req;
}

// Cuts the nonce out of a rendered page, or returns an empty string when there is none. The marker
// repeats the double spaces of the hidden field's markup, so a change there breaks these tests
// too. 36 is the length of a UUID in text form.
std::string nonceOf(const std::string& html) {
  const std::string marker = "name=\"nonce\"  id=\"nonce\"  value=\"";
  const std::size_t at = html.find(marker);
  return at == std::string::npos ? "" : html.substr(at + marker.size(), 36);
}

// Turns only a form's own refusal into false; an exception of another type still escapes and fails
// the test.
bool validates(Form& form) {
  try {
    form.validate();
    return true;
  } catch (const FormValidationException&) {
    return false;
  }
}

// Even a form without controls carries the hidden nonce field.
TEST(FormTest, RenderOfAnEmptyForm) {
  Form form("f", "/save");
  const std::string html = form.render();
  const std::string nonce = nonceOf(html);
  ASSERT_EQ(nonce.size(), 36u);
  EXPECT_EQ(html, "<form name=\"f\" id =\"f\" method=\"POST\" action=\"/save\"> <input type=\"hidden\"   name=\"nonce\"  "
                  "id=\"nonce\"  value=\"" + nonce + "\"></form>");
  // A method outside the known values gives an empty attribute instead of failing.
  form.method = 7;
  EXPECT_NE(form.render().find("method=\"\""), std::string::npos);
  EXPECT_NE(nonceOf(form.render()), nonce) << "each render draws a new nonce";
}

TEST(FormTest, NonceTable) {
  struct Case {
    const char* name;
    bool render;
    int nonce;  // 0 none, 1 the latest, 2 an earlier one, 3 a wrong one, 4 empty
    const char* method;
    const char* type;
    bool valid;
  };
  const Case cases[] = {
      {"latest nonce", true, 1, "POST", "application/x-www-form-urlencoded", true},
      {"latest nonce in JSON", true, 1, "POST", "application/json", true},
      {"no nonce at all", true, 0, "POST", "application/x-www-form-urlencoded", false},
      {"nonce of an earlier render", true, 2, "POST", "application/x-www-form-urlencoded", false},
      {"wrong nonce", true, 3, "POST", "application/x-www-form-urlencoded", false},
      {"empty nonce on a form never rendered", false, 4, "POST", "application/x-www-form-urlencoded", false},
      {"right nonce sent with GET", true, 1, "GET", "application/x-www-form-urlencoded", false},
      {"right nonce in another content type", true, 1, "POST", "text/plain", false},
  };
  // Each case gets its own form, so no nonce carries over from one case to the next.
  for (const Case& c : cases) {
    Form form("f", "/save");
    auto text = std::make_shared<TextField>("t");
    form.fields.push_back(text);
    std::string earlier;
    std::string latest;
    // Rendering twice makes the first nonce outdated while the second is still current.
    if (c.render) {
      earlier = nonceOf(form.render());
      latest = nonceOf(form.render());
    }
    // Indexed by Case::nonce, so the order must match the list beside that member. Entries 0 and 4
    // are both empty, but 0 leaves the parameter out altogether while 4 sends it without a value.
    const std::string values[] = {"", latest, earlier, "00000000-0000-0000-0000-000000000000", ""};
    const bool json = std::string(c.type) == "application/json";
    std::string body = json ? "{\"t\":\"v\"" : "t=v";
    // Index 1 gives t=v&nonce=<latest> for a form post and {"t":"v","nonce":"<latest>"} for JSON.
    if (c.nonce != 0) body += json ? ",\"nonce\":\"" + values[c.nonce] + "\"" : "&nonce=" + values[c.nonce];
    if (json) body += "}";
    form.load(post(body, c.type, c.method));
    EXPECT_EQ(validates(form), c.valid) << c.name;
    // Validates a second time to read the message: a refused post stays refused, and all causes
    // give the same text, so the reply does not tell which one applied.
    if (!c.valid) {
      try {
        form.validate();
      } catch (const FormValidationException& e) {
        EXPECT_STREQ(e.what(), Form::NONCE_MISMATCH) << c.name;
      }
    }
  }
}

// The form is not rendered between the two posts, so only the spent nonce can explain the second
// refusal.
TEST(FormTest, NonceCountsOnce) {
  Form form("f", "/save");
  const std::string nonce = nonceOf(form.render());
  form.load(post("nonce=" + nonce));
  EXPECT_TRUE(validates(form));
  form.load(post("nonce=" + nonce));
  EXPECT_FALSE(validates(form)) << "a replayed post finds the nonce spent";
}

// Controls start with values that differ from what the post should leave, so each check shows
// whether load changed or kept them.
TEST(FormTest, LoadingControls) {
  Form form("f", "/save");
  auto box = std::make_shared<CheckBox>("box");
  box->setValue(std::string("1"));
  auto twinA = std::make_shared<TextField>("twin");
  auto twinB = std::make_shared<TextField>("twin");
  auto submit = std::make_shared<Button>(Button::SUBMIT, "go");
  auto reset = std::make_shared<Button>(Button::RESET, "undo");
  auto secret = std::make_shared<PasswordField>("secret");
  secret->setValue(std::string("stored"));
  auto masked = std::make_shared<TextField>("key");
  masked->setMasked();
  masked->setValue(std::string("stored key"));
  form.fields = {box, twinA, twinB, submit, reset, secret, masked};
  const std::string nonce = nonceOf(form.render());
  // The box is missing, twin comes twice and its last value goes to both controls, undo is a reset
  // button and does not count as pressed, and unknown matches no control and is ignored.
  form.load(post("twin=1&twin=2&go=Submit&undo=Reset&secret=&key=&unknown=x&nonce=" + nonce));
  EXPECT_EQ(box->getIntValue(), 0) << "an unticked box is absent from the post";
  EXPECT_EQ(twinA->getValue(), "2");
  EXPECT_EQ(twinB->getValue(), "2");
  EXPECT_EQ(form.pressedButton, submit);
  EXPECT_EQ(secret->getValue(), "stored") << "an empty secret means unchanged";
  EXPECT_EQ(masked->getValue(), "stored key");

  const std::string again = nonceOf(form.render());
  EXPECT_EQ(form.render().find("stored"), std::string::npos) << "secrets never reach the page";
  // The render just above has already replaced this nonce, yet the controls are filled: load does
  // not depend on the nonce, so loaded values must not be used before validate has passed.
  form.load(post("box=1&secret=new&nonce=" + again));
  EXPECT_EQ(box->getIntValue(), 1);
  EXPECT_EQ(secret->getValue(), "new");

  // With duplicate names the first control is returned, and an unknown name gives null.
  EXPECT_EQ(form.getField("twin"), twinA);
  EXPECT_EQ(form.getField("none"), nullptr);
  EXPECT_EQ(form.getFieldsByPrefix("tw"), (std::vector<std::shared_ptr<Field>>{twinA, twinB}));
  // An empty prefix matches all seven controls; the nonce is not among them.
  EXPECT_EQ(form.getFieldsByPrefix("").size(), 7u);

  Form jsonForm("j", "/j");
  auto jsonSubmit = std::make_shared<Button>(Button::SUBMIT, "go");
  jsonForm.fields = {jsonSubmit};
  jsonForm.render();
  jsonForm.load(post("{\"go\":\"x\"}", "application/json"));
  EXPECT_EQ(jsonForm.pressedButton, nullptr) << "a JSON post never presses a button";
  // Malformed JSON fails in load itself, before any validation.
  EXPECT_THROW(jsonForm.load(post("{bad", "application/json")), std::exception);
}

// Validation goes on after a failing control, unlike the validators within one control. Here
// "toolong" exceeds 3 characters, 9 lies outside 1 to 5, and c passes, so two errors are expected.
TEST(FormTest, ValidationCollectsOneMessagePerControl) {
  Form form("f", "/save");
  auto a = std::make_shared<TextField>("a", 0, 3);
  auto b = std::make_shared<TextField>("b");
  b->validators.push_back(std::make_shared<NumberValidator<>>(1, 5));
  auto c = std::make_shared<TextField>("c");
  form.fields = {a, b, c};
  const std::string nonce = nonceOf(form.render());
  form.load(post("a=toolong&b=9&c=fine&nonce=" + nonce));
  try {
    form.validate();
    FAIL() << "two controls fail";
  } catch (const FormValidationException& e) {
    EXPECT_EQ(e.errors.size(), 2u);
    const std::string text = e.what();
    EXPECT_NE(text.find("a: Number of characters not in bound. Must be less than '3' characters\n"), std::string::npos);
    EXPECT_NE(text.find("b: Number not in bounds."), std::string::npos);
    // The exception gives its catcher access to the form with all its controls, including those
    // that passed.
    EXPECT_EQ(e.form.fields.size(), 3u);
  }
}

// With a template, a control appears only where its name has a placeholder; B has none and is left
// out.
TEST(FormTest, TemplateLayout) {
  Form form("f", "/save");
  form.fields = {std::make_shared<HiddenField>("A"), std::make_shared<HiddenField>("B")};
  form.setTemplate(PageTemplate("<p>@@@A@@@</p>"));
  const std::string html = form.render();
  EXPECT_NE(html.find("<p><input type=\"hidden\"   name=\"A\""), std::string::npos);
  EXPECT_EQ(html.find("name=\"B\""), std::string::npos);
}

}  // namespace
}  // namespace Velun
