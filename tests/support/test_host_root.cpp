// Compiled into every test executable: before main, the process gets a temporary host root of its
// own (VELUN_HOST_ROOT, inherited by the programs a test starts), so no test ever touches the
// user's simulated host; the directory goes when the process ends.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TestHostRoot {
 public:
  TestHostRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velun-test-host-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    ::setenv("VELUN_HOST_ROOT", dir_.c_str(), 1);
  }
  ~TestHostRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestHostRoot(const TestHostRoot&) = delete;
  TestHostRoot& operator=(const TestHostRoot&) = delete;

 private:
  std::filesystem::path dir_;
};

const TestHostRoot root;

}  // namespace
