// A set of files addressed by names relative to the store ("\" separated; "/" is taken too).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Velun {

class Store {
 public:
  // Receives a file's bytes piece after piece.
  using Sink = std::function<void(std::string_view bytes)>;

  virtual ~Store() = default;
  virtual bool exists(const std::string& name) = 0;
  // The whole file.
  virtual std::string read(const std::string& name) = 0;
  virtual std::vector<std::string> list() = 0;
  virtual void remove(const std::string& name) = 0;
  virtual std::string pathOf(const std::string& name) { return name; }
  // The file handed to the sink in pieces, so that digests of large files need no copy of them
  // in memory. This form reads the whole file first.
  virtual void readInto(const std::string& name, const Sink& sink) { sink(read(name)); }
};

}  // namespace Velun
