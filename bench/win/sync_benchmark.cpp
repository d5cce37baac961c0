// An uncontended wait and release of a named mutex (the agent's USB lock around every reader
// pass), next to the same pair on a bare process-shared robust pthread mutex.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "bench_host.h"
#include "win/handle.h"
#include "win/synch.h"

namespace {

using namespace win;

void namedMutexWaitRelease(benchmark::State& state) {
  UniqueHandle mutex(CreateMutexA(nullptr, FALSE, "Global\\VelunBenchLock"));
  for (auto _ : state) {
    if (WaitForSingleObject(mutex.get(), 500) != WAIT_OBJECT_0 || !ReleaseMutex(mutex.get())) {
      state.SkipWithError("wait or release failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(namedMutexWaitRelease);

void unnamedEventSetWait(benchmark::State& state) {
  UniqueHandle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  for (auto _ : state) {
    SetEvent(event.get());
    if (WaitForSingleObject(event.get(), 0) != WAIT_OBJECT_0) state.SkipWithError("wait failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(unnamedEventSetWait);

// The peer: what a process-shared robust mutex costs by itself.
void barePthreadRobustMutex(benchmark::State& state) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attributes);
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(barePthreadRobustMutex);

}  // namespace

int main(int argc, char** argv) { return Velun::bench::runOnTemporaryHost(argc, argv); }
