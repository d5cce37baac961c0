// The blocks that network management and the domain locator hand out: the entries first, their
// texts after them, all freed at once with NetApiBufferFree.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "win/types.h"

namespace win::sim {

// One block as the calls hand it out: the entries first, their texts after them.
class NetBlock final {
 public:
  NetBlock(std::size_t headBytes, std::size_t textUnits)
      : head_((headBytes + 7) / 8 * 8),
        data_(static_cast<BYTE*>(std::calloc(1, head_ + textUnits * sizeof(WCHAR) + 1))),
        next_(reinterpret_cast<LPWSTR>(data_ + head_)),
        end_(next_ + textUnits) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  BYTE* data() const { return data_; }
  LPWSTR text(std::u16string_view value) {
    if (value.size() + 1 > static_cast<std::size_t>(end_ - next_)) throw std::logic_error("net buffer sized short");
    LPWSTR start = next_;
    std::memcpy(start, value.data(), value.size() * sizeof(WCHAR));
    start[value.size()] = u'\0';
    next_ += value.size() + 1;
    return start;
  }

 private:
  std::size_t head_;
  BYTE* data_;
  LPWSTR next_;
  LPWSTR end_;
};

}  // namespace win::sim
