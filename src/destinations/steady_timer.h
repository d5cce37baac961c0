// A steady timer behind a forward declaration, so that headers of classes owning one need not
// include Boost.Asio.
#pragma once

#include <boost/asio/steady_timer.hpp>

namespace Velun {

struct SteadyTimer {
  explicit SteadyTimer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

}  // namespace Velun
