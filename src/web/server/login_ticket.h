// The login page's ticket: what the post of its form needs to be judged, carried by the browser
// itself, in the form and in a cookie of the login paths. A post is taken when both hold the same
// ticket, the site made it, and it is no older than the login page's lifetime. A password posted
// within that time is therefore judged whether or not the page's session is still in the session
// list, which clients with many addresses can fill with sessions of their own; while a page of
// another site can post neither half: the cookie is strict same-site, and the ticket bears the
// site's own signature and time.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "base/timing.h"
#include "web/server/session.h"

namespace Velun {

class LoginTicket {
 public:
  // As long as the login page's session lasts without another page.
  static constexpr std::chrono::seconds LIFETIME{Session::DEFAULT_IDLE_SECONDS};

  // Signs with a random key of its own: a site built anew (a restart) takes no earlier ticket.
  LoginTicket();

  // A new ticket, issued now (whole seconds): the time, a random part and their signature.
  std::string issue(timing::TimePoint now) const;
  // Whether the text is a ticket of this object's, issued no later than now and no earlier than
  // the lifetime before it.
  bool verify(std::string_view ticket, timing::TimePoint now) const;

 private:
  std::string signature(std::string_view signedPart) const;

  std::array<unsigned char, 32> key_{};
};

}  // namespace Velun
