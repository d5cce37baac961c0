// A destination for tests: it keeps every line it was sent, and can be told to fail sends, to
// become unavailable and to become available again. With its factory, a destination manager
// under test builds these instead of network and file destinations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "destinations/destination.h"
#include "destinations/destination_configuration.h"
#include "destinations/destination_factory.h"

namespace Velun::test {

class RecordingDestination : public Destination, public std::enable_shared_from_this<RecordingDestination> {
 public:
  RecordingDestination(boost::asio::io_context& io, std::string name, bool available = true);

  bool isAvailable() const override { return available_.load(); }
  // name ":Recording:Available:" and 0 or 1.
  std::string getStatus() const override;
  // HTML-escaped, as every destination's description is.
  std::string getDescription() const override;
  std::string getStatusHtml() const override;
  // Records the line and posts success; fails (posting an error) while unavailable or while
  // failures are pending. After a pending failure the destination is usable again at once and
  // says so through the connected callback, as a reconnecting destination would.
  void send(std::string_view text, Completion completion) override;

  // Test controls, from any thread.
  void failNext(std::size_t sends);
  // Becoming available posts the connected callback.
  void setAvailable(bool available);
  // Sends from now on never complete, as to a collector that stops reading; `begun` tells
  // whether part of such a line counts as gone out.
  void holdSends(bool begun);
  bool sendBegun() const override { return held_.load() && heldBegun_.load(); }
  // Held sends complete as aborted, as a closed connection's pending write does.
  void stop() override;

  std::vector<std::string> lines() const;
  std::size_t attempts() const;
  // Waits until at least `count` lines were delivered; false on time-out.
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::string name_;
  std::atomic<bool> available_;
  mutable std::mutex mutex_;
  mutable std::condition_variable delivered_;
  std::vector<std::string> lines_;
  std::size_t attempts_ = 0;
  std::size_t failures_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> heldBegun_{false};
  // The completions of held sends, never posted.
  std::vector<Completion> heldCompletions_;
};

// Makes recording destinations and keeps them by their endpoint ("UDP:host:port",
// "TLS_AUTH:host:port", "File:path"), so a test can reach the one the manager made.
class RecordingDestinationFactory : public DestinationFactory {
 public:
  std::shared_ptr<Destination> createUDP(boost::asio::io_context& io, const std::string& host, std::uint16_t port) override;
  std::shared_ptr<Destination> createTCP(boost::asio::io_context& io, const std::string& host, std::uint16_t port) override;
  std::shared_ptr<Destination> createTLS(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                                         std::int32_t verificationMode) override;
  std::shared_ptr<Destination> createTLSAuth(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                                             std::int32_t verificationMode, const std::string& authKey,
                                             const TokenExchangeSettings& exchange) override;
  std::shared_ptr<Destination> createFile(boost::asio::io_context& io, const FileConfiguration& file) override;

  // New destinations start unavailable when this is false.
  void setStartAvailable(bool available) { startAvailable_ = available; }
  // The latest destination made for the endpoint, or none.
  std::shared_ptr<RecordingDestination> get(const std::string& endpoint) const;
  // Waits until a destination for the endpoint exists.
  std::shared_ptr<RecordingDestination> waitFor(const std::string& endpoint, std::chrono::milliseconds timeout) const;
  std::size_t made() const;

 private:
  std::shared_ptr<Destination> make(boost::asio::io_context& io, const std::string& endpoint);

  std::atomic<bool> startAvailable_{true};
  mutable std::mutex mutex_;
  mutable std::condition_variable madeOne_;
  std::map<std::string, std::shared_ptr<RecordingDestination>> destinations_;
  std::size_t made_ = 0;
};

}  // namespace Velun::test
