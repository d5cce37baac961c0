// The consumer of parsed requests: the server calls handleRequest once per complete request, on
// one of its pool threads; calls for different connections run at the same time.
#pragma once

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
  virtual ~request_handler() = default;
};

}  // namespace http::server
