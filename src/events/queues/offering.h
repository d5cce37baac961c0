// What a producer's offer of an event says of itself, handed to the queue groups with the offer
// (QueueGroup::push, holdsBack), and what they answer besides taking or refusing the event:
//   - the source it reads from (an event log, the followed files, a scan), whose own account at
//     each queue its waits count on: one source catching up excuses no other's lag;
//   - whether it offers a backlog: events that waited before it reached them (written while the
//     agent was stopped, kept through an outage of every destination, a scan's results), waited
//     for past the queues' time bound while the source holds them;
//   - whether holding back for a full queue loses events now (the log it reads is about to
//     overwrite records not read yet, a followed file is far behind, the scans fill their store):
//     a spell of such offers, numbered across producers, so that a queue tells one from the next.
// A producer keeps one for its offers and sets it before them; what an offer waits for and passes
// over is read from it alone (see QueueGroup).
//
// Not thread-safe: one producer's thread offers with it.
#pragma once

#include <cstdint>

#include "events/queues/hold_back_account.h"

namespace Velun {

class Offering {
 public:
  // Reads from a source of its own.
  Offering() : source_(&own_) {}
  explicit Offering(HoldBackAccount::Source& source) : source_(&source) {}
  Offering(const Offering&) = delete;
  Offering& operator=(const Offering&) = delete;

  HoldBackAccount::Source& source() const { return *source_; }
  // The source the next offers read from (it outlives them); null: the offering's own.
  void readFrom(HoldBackAccount::Source* source) { source_ = source != nullptr ? source : &own_; }

  bool backlog() const { return backlog_; }
  void setBacklog(bool backlog) { backlog_ = backlog; }

  // Whether holding back loses events now: a spell begins when it starts to, and lasts until said
  // otherwise or renewed (the queues holding the producer back at that moment are then the ones
  // passed over).
  void setHoldingBackLoses(bool loses);
  void renewHoldingBack();
  bool holdingBackLoses() const { return press_ != 0; }
  // The spell's number (0: holding back loses nothing).
  std::uint64_t press() const { return press_; }

  // The answer of the last offer that was refused: refused only because a full queue is waited
  // for while another had room (the producer is held back for a destination that may still take
  // events, which ends once it does, stalls, or holding back costs events).
  bool waited() const { return waited_; }
  // Refused while a full queue of it is waited for, whatever the others had: a destination that
  // may still take events holds it. A refusal without one found every destination full and taking
  // nothing (stalled, down): only what waits then is a backlog.
  bool held() const { return held_; }
  void answer(bool waited, bool held) {
    waited_ = waited;
    held_ = held;
  }

 private:
  HoldBackAccount::Source own_;
  HoldBackAccount::Source* source_;
  bool backlog_ = false;
  std::uint64_t press_ = 0;
  bool waited_ = false;
  bool held_ = false;
};

}  // namespace Velun
