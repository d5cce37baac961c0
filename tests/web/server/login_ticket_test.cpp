/*
 * Checks login tickets, which are verified from their own text and the issuing object alone. A
 * ticket consists of a time, a random part and a signature joined by '-', and the cases alter, cut
 * or lengthen these pieces or move the time of verification.
 */
#include "web/server/login_ticket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace Velun {
namespace {

const timing::TimePoint ISSUED{std::chrono::seconds(1700000000)};

// A ticket holds for the login page's lifetime from the second it was issued, from the site that
// issued it, as it was issued; nothing else passes.
TEST(LoginTicketTest, ATicketHoldsForThePagesLifetimeAsTheSiteIssuedIt) {
  const LoginTicket site;
  const LoginTicket otherSite;
  // Issued 700 ms into the second but verified from its start: the ticket keeps whole seconds, so
  // it already holds at ISSUED.
  const std::string ticket = site.issue(ISSUED + std::chrono::milliseconds(700));
  EXPECT_NE(site.issue(ISSUED), ticket) << "two tickets of one second differ";
  // Replaces one character with a digit that is sure to differ, keeping the length.
  const auto changed = [&ticket](std::size_t at) {
    std::string text = ticket;
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
  };
  struct Case {
    const char* what;
    std::string ticket;
    timing::TimePoint now;
    bool holds;
  };
  // The lifetime includes its last second. Malformed tickets must give false, not an exception.
  const Case cases[] = {
      {"at once", ticket, ISSUED, true},
      {"at the end of the page's lifetime", ticket, ISSUED + LoginTicket::LIFETIME, true},
      {"a second past it", ticket, ISSUED + LoginTicket::LIFETIME + std::chrono::seconds(1), false},
      {"before it was issued (a clock set back)", ticket, ISSUED - std::chrono::seconds(1), false},
      {"another time", changed(0), ISSUED, false},
      {"another random part", changed(ticket.find('-') + 1), ISSUED, false},
      {"another signature", changed(ticket.size() - 1), ISSUED, false},
      {"another site's", otherSite.issue(ISSUED), ISSUED, false},
      {"its signed part alone", ticket.substr(0, ticket.rfind('-')), ISSUED, false},
      {"empty", "", ISSUED, false},
      {"no time", ticket.substr(ticket.find('-')), ISSUED, false},
      {"a time of letters", "abc" + ticket.substr(ticket.find('-')), ISSUED, false},
      {"far too long", ticket + std::string(1000, '0'), ISSUED, false},
  };
  for (const Case& c : cases) EXPECT_EQ(site.verify(c.ticket, c.now), c.holds) << c.what;
}

}  // namespace
}  // namespace Velun
