// Checks of network addresses and host names, alone or as a separated list.
#pragma once

#include <cstdint>
#include <string>

#include "platform/common/validatable.h"

namespace Velun {

class HostValidator : public Validatable {
 public:
  // Address families accepted.
  enum Family : std::int32_t { IPV4 = 0, IPV6 = 1, IPV6_OR_IPV4 = 2 };
  // What the value may be.
  enum Mode : std::int32_t { ADDRESS = 0, HOSTNAME = 1, ADDRESS_OR_HOSTNAME = 2 };

  HostValidator(std::int32_t mode, std::int32_t family, bool resolve);

  // Blanks around the value are ignored; a blank inside it is refused, since no address or host
  // name holds one and the value would only fail later when it is resolved.
  void validate() override;

 private:
  std::int32_t family_;
  std::int32_t mode_;
  bool resolve_;
};

// A list of addresses or host names separated by any character of the separator text.
class HostValidatorList : public Validatable {
 public:
  HostValidatorList(bool resolve, std::string separator, bool required);

  void validate() override;

 private:
  std::string separator_;
  std::int32_t family_ = HostValidator::IPV4;
  std::int32_t mode_ = HostValidator::ADDRESS_OR_HOSTNAME;
  bool resolve_;
  bool required_;
};

}  // namespace Velun
