// The consumer of parsed requests: the server calls handleRequest once per complete request, on
// one of its pool threads; calls for different connections run at the same time.
#pragma once

#include <functional>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "web/server/http/reply.h"
#include "web/server/http/request.h"

namespace http::server {

class request_handler : private boost::noncopyable {
 public:
  // Fills the reply. Must not throw: the server answers an escaped exception with 500 itself,
  // but the handler is where it can be logged with its context.
  virtual void handleRequest(const request& req, reply& rep) = 0;
  // Called by the site itself before anything else; the server never calls it.
  virtual void probeRemoteAddress(const request& req) = 0;
  // Whether clients of the address (in its text form, as a request's remoteAddress holds it) are
  // served at all. The server asks at the accept, before the connection holds a place or reads a
  // byte, and closes the connection of an address refused; it may be asked from several threads.
  virtual bool admits(const std::string& /*address*/) const { return true; }
  // A limit the handler keeps (its sessions) tells what it turned away once the spell has passed:
  // at the first event of a spell the handler calls `wake`, and the server then calls tellDue now
  // and then, until it returns false. The server sets it before its first accept and clears it
  // (empty) before it goes.
  virtual void onTellDue(std::function<void()> /*wake*/) {}
  // Tells what is due; true while events wait to be told.
  virtual bool tellDue() { return false; }
  virtual ~request_handler() = default;
};

}  // namespace http::server
