// What each address group (address_group.h) holds of the console's places and how much of its
// accepts it has been taking: the connection set's bookkeeping for its limits. Not guarded: the
// set uses it under its own lock.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace http::server {

class address_use {
 public:
  // An address takes far more than its share of the console's accepts while it has taken more
  // than this fraction of the recent ones and holds more than this fraction of the places: a
  // browser, which holds a handful of places at most, never does; each of a few addresses that
  // keep the console at its bound always does.
  static constexpr std::size_t HEAVY_FRACTION = 16;

  // One group's places and accepts; its record stays where it is while the group holds places.
  // The accepts are counted in epochs of the console's accepts: the current one and the one before.
  // Its connections that ended count as long as the group is remembered: those whose request was
  // answered (served), and those that gave way for a new connection after the console had answered
  // their hello, without their request answered (fruitless: the peer left the console's flight
  // unanswered, or finished its handshake and sent no whole request, while others waited for a
  // place). A connection its peer closed, or whose deadline passed, took no one's place: a browser
  // closes the connections it opened ahead and did not need.
  struct group {
    std::size_t places = 0;
    std::size_t epoch = 0;
    std::size_t acceptsNow = 0;
    std::size_t acceptsBefore = 0;
    std::size_t fruitless = 0;
    std::size_t served = 0;
    // Of its places, those not yet past their request: counted afresh by the set at each choice of
    // one to give way (a browser's connections being answered or closing are no place it holds).
    std::size_t beforeReply = 0;
  };
  // Epochs a group with a record is remembered for after its last accept: an attacker's addresses
  // in turn come back far less often than one of them alone would, and a user's record outlasts a
  // flood's first moments.
  static constexpr std::size_t RECORD_REMEMBERED = 16;
  // Fruitless connections that make an address a flood's, when it has had fewer requests answered:
  // one proves nothing, since a user's connection may have been shed while it waited for its
  // peer's answer, before the console knew the flood for one.
  static constexpr std::size_t FRUITLESS_FLOOD = 2;

  // For a console of `places` places; an epoch is as many accepts as two bounds' worth.
  explicit address_use(std::size_t places);

  // Counts an accept of the group and returns its record. Now and then forgets the groups that
  // hold no place and took none of the recent accepts (of the last RECORD_REMEMBERED epochs for one
  // with a record), so that it holds no more than that many epochs' addresses besides those that
  // hold places.
  group& accepted(const std::string& address);
  // The group's accepts in the current epoch and the one before.
  std::size_t recentAccepts(const group& use) const;
  // Whether the group takes far more than its share of the accepts (HEAVY_FRACTION).
  bool heavy(const group& use) const;
  // Whether the group's connections, again and again, made the console answer a hello and never
  // brought a request it could answer, more often than they did: its peers hold places and are
  // never served, as no client that means to be served does.
  static bool fruitless(const group& use) {
    return use.fruitless >= FRUITLESS_FLOOD && use.fruitless > use.served;
  }
  // Whether requests of the group's connections were answered, and it is not fruitless: a
  // browser's address, whose next connections may well open before their hello is ready.
  static bool served(const group& use) { return use.served != 0 && !fruitless(use); }
  void clear() { groups_.clear(); }
  // Groups remembered now.
  std::size_t size() const { return groups_.size(); }

 private:
  std::unordered_map<std::string, group> groups_;
  std::size_t places_;
  std::size_t epochLength_;
  std::size_t accepts_ = 0;
};

}  // namespace http::server
