// What the console client holds of Boost.Asio and libcurl, kept out of its header: the I/O
// context, the request timers, the multi handle and the one request object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "remote/curl/easy.h"
#include "remote/curl/multi.h"
#include "remote/remote_handler.h"

namespace Velun {

struct RemoteHandler::Transport {

  boost::asio::steady_timer& timer(std::int32_t type) {
    auto& slot = timers[type];
    if (!slot) slot = std::make_unique<boost::asio::steady_timer>(io);
    return *slot;
  }

  // Declared first: the context outlives the timers and transfers that post to it.
  boost::asio::io_context io;
  std::map<std::int32_t, std::unique_ptr<boost::asio::steady_timer>> timers;
  // Made with the first request: until then libcurl is not even loaded, so an agent that never
  // reaches a console does without it.
  std::unique_ptr<Curl::Multi> multi;
  std::unique_ptr<Curl::Easy> easy;
};

}  // namespace Velun
