// Writes and reads of a reading position as the event-log readers keep it: a 200-byte REG_SZ
// under HKLM\SOFTWARE\Kovarent\AuditService\Status, on a temporary host root of its own.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <string>

#include "bench_host.h"
#include "win/error.h"
#include "win/registry.h"

namespace {

using namespace win;

const char16_t* const kStatusKey = u"SOFTWARE\\Kovarent\\AuditService\\Status";

// 99 characters and the terminator: 200 bytes of UTF-16.
std::u16string statusText(std::int64_t n) {
  std::u16string text =
      u"<BookmarkList><Bookmark Channel='Security' RecordId='" + std::u16string(u"0000000000") + u"'/></BookmarkList>";
  text.resize(99, u' ');
  std::u16string digits;
  for (int i = 0; i < 10; ++i, n /= 10) digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
  text.replace(53, 10, digits);
  return text;
}

UniqueHkey statusKey() {
  UniqueHkey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStatusKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) !=
      ERROR_SUCCESS) {
    std::abort();
  }
  return key;
}

LSTATUS writeStatusValue(HKEY key, const std::u16string& text) {
  return RegSetValueExW(key, u"Security", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

void writeStatus(benchmark::State& state) {
  const UniqueHkey key = statusKey();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (writeStatusValue(key.get(), statusText(++n)) != ERROR_SUCCESS) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(writeStatus);

void readStatus(benchmark::State& state) {
  const UniqueHkey key = statusKey();
  writeStatusValue(key.get(), statusText(1));
  BYTE buffer[512];
  for (auto _ : state) {
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    if (RegQueryValueExW(key.get(), u"Security", nullptr, &type, buffer, &size) != ERROR_SUCCESS || size != 200) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(readStatus);
BENCHMARK(readStatus)->Threads(4);

// The same reads through the narrow call, which converts the text to UTF-8.
void readStatusNarrow(benchmark::State& state) {
  const UniqueHkey key = statusKey();
  writeStatusValue(key.get(), statusText(1));
  char buffer[512];
  for (auto _ : state) {
    DWORD size = sizeof(buffer);
    if (RegQueryValueExA(key.get(), "Security", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(readStatusNarrow);

}  // namespace

int main(int argc, char** argv) { return Velun::bench::runOnTemporaryHost(argc, argv); }
