// The main of a fuzz target where libFuzzer is not at hand (g++ has none): it runs the target on
// the empty input, as libFuzzer does first, then on every file named on the command line or held
// in a folder named there, in name order. A target that crashes or aborts on one ends the run as
// it would end the fuzzer's, so a test run of the seeds catches a target that no longer holds.
// Each input is an allocation of its exact size: the sanitizers see a read past its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files a command-line argument names: itself, or the regular files of its folder in name
// order. False when it names neither, or a folder without a file.
bool collectInputs(const fs::path& named, std::vector<fs::path>& inputs) {
  std::error_code code;
  if (fs::is_regular_file(named, code)) {
    inputs.push_back(named);
    return true;
  }
  if (!fs::is_directory(named, code)) return false;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(named, code)) {
    if (entry.is_regular_file(code)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  inputs.insert(inputs.end(), files.begin(), files.end());
  return !files.empty();
}

void runOn(const std::string& bytes) {
  const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
  std::memcpy(data.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collectInputs(argv[i], inputs)) {
      std::fprintf(stderr, "%s: no seed file or folder of seeds\n", argv[i]);
      return 2;
    }
  }
  const std::unique_ptr<std::uint8_t[]> empty(new std::uint8_t[0]);
  LLVMFuzzerTestOneInput(empty.get(), 0);
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
    runOn(bytes);
  }
  std::fprintf(stderr, "replayed the empty input and %zu seeds\n", inputs.size());
  return 0;
}
