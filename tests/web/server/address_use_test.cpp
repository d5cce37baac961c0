// What the console counts of each address group: the places it holds and its share of the recent
// accepts, which together say whether it gives way first at the bound.
#include "web/server/http/address_use.h"

#include <gtest/gtest.h>

#include <string>

namespace http::server {
namespace {

constexpr std::size_t PLACES = 32;  // an epoch is 64 accepts

// An address takes far more than its share while it has taken more than a sixteenth of the recent
// accepts and holds more than a sixteenth of the places; until a whole epoch of accepts has been
// counted, none does.
TEST(AddressUseTest, AnAddressIsHeavyWhileItTakesAndHoldsMoreThanASixteenth) {
  address_use use(PLACES);
  // Four addresses in turn: each takes a quarter of the accepts.
  const auto round = [&use] {
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) use.accepted(address);
  };
  round();
  address_use::group& holding = use.accepted("10.0.0.1");
  holding.places = 3;
  use.accepted("10.0.0.2").places = 2;
  EXPECT_FALSE(use.heavy(holding)) << "not a whole epoch counted yet";
  for (int i = 0; i < 20; ++i) round();
  EXPECT_TRUE(use.heavy(use.accepted("10.0.0.1"))) << "a quarter of the accepts and 3 of 32 places";
  EXPECT_FALSE(use.heavy(use.accepted("10.0.0.2"))) << "a quarter of the accepts and only 2 of 32 places";
  // Many addresses take the accepts now: the first one's share falls below a sixteenth.
  for (int i = 0; i < 200; ++i) use.accepted("10.1.0." + std::to_string(i));
  EXPECT_FALSE(use.heavy(use.accepted("10.0.0.1"))) << "1 of the last 200 accepts";
  EXPECT_EQ(use.accepted("10.0.0.1").places, 3u) << "a group holding places keeps its record";
}

// A flood from ever new addresses leaves no more groups remembered than two epochs' accepts came
// from, besides those that hold places.
TEST(AddressUseTest, OnlyTheAddressesOfTheRecentAcceptsAreRemembered) {
  address_use use(PLACES);
  use.accepted("10.0.0.1").places = 1;
  for (int i = 0; i < 100000; ++i) {
    use.accepted("10." + std::to_string(2 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  }
  EXPECT_LE(use.size(), 1 + 3 * 2 * PLACES);
  EXPECT_EQ(use.accepted("10.0.0.1").places, 1u);
}

// Groups with a record (served or fruitless connections) are remembered longer, and as boundedly:
// a flood from ever new addresses, each leaving a connection fruitless, leaves no more groups than
// that many epochs' accepts came from.
TEST(AddressUseTest, GroupsWithARecordAreRememberedForTheirEpochsOnly) {
  address_use use(PLACES);
  use.accepted("10.0.0.1").served = 1;
  for (int i = 0; i < 100000; ++i) {
    use.accepted("10." + std::to_string(2 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256))
        .fruitless = 1;
    if (i == 2 * PLACES * (address_use::RECORD_REMEMBERED - 1)) {
      // Fifteen epochs after its last accept (this one counts as another).
      EXPECT_EQ(use.accepted("10.0.0.1").served, 1u) << "remembered for its epochs";
    }
  }
  EXPECT_LE(use.size(), (address_use::RECORD_REMEMBERED + 2) * 2 * PLACES);
  EXPECT_EQ(use.accepted("10.0.0.1").served, 0u) << "forgotten after them";
}

}  // namespace
}  // namespace http::server
