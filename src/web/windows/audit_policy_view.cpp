// The read-only view of the machine's advanced audit policy ("/ViewAdvAuditPolicy"): every
// category with its subcategories and what each audits now, as a tree.
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "eventlog/objectives/advanced_audit.h"
#include "platform/common/html.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "platform/common/validation_exception.h"
#include "web/server/form.h"
#include "web/server/js_tree.h"
#include "web/server/page_template.h"
#include "web/server/session.h"
#include "web/server/web_resources.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// Reads the audit policy from the system on each visit and shows it as a tree inside a form that
// is kept in the session. viewAdvAuditPolicyPage checks a post against the kept form, then, as for
// a plain visit, has buildAdvAuditPolicyView make a new one, keeps it under Session::FORM and
// renders it. The builder fills an inner template with the tree, or with an error text when
// reading fails, and sets the result into an outer template that becomes the form's.
constexpr const char* AUDIT_VIEW_UNAVAILABLE = "Unable to fetch system audit policy information";

// The order of the tests matters: both flags are tested before success alone, so the last return
// is reached only when failures alone are audited.
const char* auditViewPolicyText(const AuditSubcategoryPolicy& policy) {
  if (policy.AuditsNothing()) return "Not Configured";
  if (policy.AuditsSuccess() && policy.AuditsFailure()) return "Success and Failure";
  if (policy.AuditsSuccess()) return "Success";
  return "Failure";
}

}  // namespace

std::shared_ptr<Form> WindowsVelunAgentWebSite::buildAdvAuditPolicyView(const std::string& filter) {
  auto form = std::make_shared<Form>("ViewAdvAuditPolicy", "/ViewAdvAuditPolicy");
  JSTree tree("jstreeAuPolicy", filter, "Selected Sub-Categories: ", false, false, false, true);
  checkServiceStatus();
  PageTemplate inner(webTemplate("templates/windows/audit_policy_tree.html"));
  try {
    AuditCategoryList list;
    std::size_t categories = 0;
    std::size_t subcategories = 0;
    for (AuditCategory* category : GetAuditCategories(list)) {
      ++categories;
      // The root goes in before its subcategories: addChildNode is given no parent, so the order
      // of the calls is what links a child to its category.
      tree.addRootNode(JSTreeNode(std::to_string(categories), toNarrow(category->GetName())));
      for (AuditSubcategory* subcategory : category->GetSubcategories()) {
        const std::string name = toNarrow(subcategory->GetName());
        const bool selected = !filter.empty() && boost::algorithm::iequals(name, filter);
        tree.addChildNode(JSTreeNode(name, name, auditViewPolicyText(subcategory->QueryPolicy()), false, selected));
        ++subcategories;
      }
    }
    // Set only after both loops end, so a query that throws half way leaves the error text on the
    // page instead of part of a tree.
    inner.set("JSTREE_USAGE_JAVASCRIPT", tree.render(), PageTemplate::ONE_SHOT);
    inner.set("TOTAL_CATETORY_SUBCATEGORY",
              "Categories: " + std::to_string(categories) + ", Sub-Categories : " + std::to_string(subcategories),
              PageTemplate::ONE_SHOT);
  } catch (const std::exception& error) {
    const std::string text = error.what();
    if (text.empty()) {
      VELUN_LOG("Main", error) << AUDIT_VIEW_UNAVAILABLE << ".";
    } else {
      VELUN_LOG("Main", error) << AUDIT_VIEW_UNAVAILABLE << ": " << text;
    }
    // Both variants carry only the closing paragraph tag; the opening one is added below. An
    // exception's own text is escaped because it goes into the page as markup.
    const std::string shown =
        text.empty() ? std::string(AUDIT_VIEW_UNAVAILABLE) + ". </p>" : htmlEscape(text) + "</p>";
    inner.set("TOTAL_CATETORY_SUBCATEGORY", "", PageTemplate::ONE_SHOT);
    inner.set("JSTREE_USAGE_JAVASCRIPT", "<p style=\"color:red\"> " + shown, PageTemplate::ONE_SHOT);
  }
  PageTemplate outer(webTemplate("templates/windows/audit_policy_view.html"));
  outer.set("JS_TREE_VIEW", inner.render(), PageTemplate::PERSISTENT);
  form->setTemplate(outer);
  return form;
}

void WindowsVelunAgentWebSite::viewAdvAuditPolicyPage(const request& req, reply& rep, SessionPtr session) {
  NotificationArea& notices = session->notifications();
  checkServiceStatus();
  if (req.method == request::POST) {
    // The view changes nothing; a post only has to verify against the view it came from.
    const auto stored = session->getShared<Form>(Session::FORM);
    // Session::FORM is one slot, so the form in it may be another page's; the name tells them
    // apart.
    if (!stored || stored->name != "ViewAdvAuditPolicy") {
      VELUN_LOG("Main", debug) << "bad_any_cast Exception: no view kept in the session";
      notices.addOnce("Your session has become invalid, please try again", NotificationArea::WARNING);
      rep.redirect("/");
      return;
    }
    try {
      Form posted(*stored);
      posted.load(req);
      posted.validate();
    } catch (const ValidationException& error) {
      VELUN_LOG("Main", debug) << "ValidationException: " << error.what();
      notices.addOnce(error.what(), NotificationArea::ERROR);
      rep.redirect("/");
      return;
    }
  }
  std::shared_ptr<Form> view = buildAdvAuditPolicyView("");
  session->setAttribute(Session::FORM, view);
  rep.content = renderPage(view->render(), session);
}

}  // namespace Velun
