// The whole job, measured: ms-sim with 128 servers whose reply delays spread
// from 20 to 80 ms, and refreshes through the real library loaded by name.
// Prints the median wall time, CPU time (user + system) and peak memory of a
// refresh, and the median reply-time error (recorded ping minus the
// server's configured delay).
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

// The program's operator new and delete, exported so the loaded library
// uses them too: they keep the heap bytes in use and their peak.
namespace {
// Counts the usable size that malloc reports for each block, which can exceed the size asked for;
// delete subtracts the same figure, so the two stay balanced.
std::size_t g_heap_bytes = 0;
std::size_t g_heap_peak = 0;
}  // namespace

void* operator new(std::size_t size) {
  // A zero-byte request asks malloc for 1 byte, so it gets a real block.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_heap_bytes += malloc_usable_size(p);
  g_heap_peak = std::max(g_heap_peak, g_heap_bytes);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The sized forms ignore the size they are given and go through the unsized delete, which
// subtracts the block's usable size, matching what new added.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using ms::testing::Background;
using ms::testing::LoadedLibrary;

// Milliseconds from the monotonic clock, which wall-clock changes do not move.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) * 1e-6;
}

// RUSAGE_THREAD counts only the calling thread's user and system time, so work that the library
// does on other threads is left out.
double ThreadCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 +
           static_cast<double>(t.tv_usec) * 1e-3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Takes the vector by value so sorting leaves the caller's copy alone; an even count averages the
// two middle values ({1, 3, 5, 7} gives 4), and an empty one gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int refreshes = argc > 1 ? std::atoi(argv[1]) : 20;
  ms::testing::EnterPrivateNetwork();
  const std::string manifest_path =
      "/tmp/ms_sweep_bench_" + std::to_string(getpid()) + ".jsonl";
  Background sim(
      {MS_SIM_PATH, "--servers", "128", "--seed", "11", "--silent-percent", "0",
       "--delay-min", "20", "--delay-max", "80", "--manifest", manifest_path},
      "ready");
  if (!sim.started()) {
    std::fprintf(stderr, "sweep bench: ms-sim did not start: %s\n",
                 sim.first_output().c_str());
    return 1;
  }
  // Each manifest line is a JSON object; at() throws if "address" or "delay_ms" is missing, and
  // slowest ends up as the largest delay.
  std::map<std::string, long long> delay_by_address;
  long long slowest = 0;
  {
    std::ifstream in(manifest_path);
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json s = nlohmann::json::parse(line);
      const long long delay_ms = s.at("delay_ms").get<long long>();
      delay_by_address[s.at("address").get<std::string>()] = delay_ms;
      slowest = std::max(slowest, delay_ms);
    }
  }
  std::remove(manifest_path.c_str());

  LoadedLibrary library(MS_CLIENT_LIBRARY_PATH);
  if (!library.loaded()) {
    std::fprintf(stderr, "sweep bench: %s\n", library.error().c_str());
    return 1;
  }

  std::vector<double> wall, cpu, peak_kib, ping_error;
  // Starts at the server count, so the printed minimum is never more than 128.
  std::size_t fewest = 128;
  for (int run = 0; run < refreshes; ++run) {
    const std::size_t heap_before = g_heap_bytes;
    // Resetting the peak to the bytes in use now makes peak minus before the growth during this
    // refresh alone; for example, 500 KiB before and a peak of 820 KiB record 320.
    g_heap_peak = heap_before;
    const double cpu_start = ThreadCpuMs();
    const double start = Now();
    const int32_t result = library.Reset();
    wall.push_back(Now() - start);
    cpu.push_back(ThreadCpuMs() - cpu_start);
    peak_kib.push_back(static_cast<double>(g_heap_peak - heap_before) / 1024.0);
    if (result != 0) {
      std::fprintf(stderr, "sweep bench: refresh answered %d\n", result);
      return 1;
    }
    // Reading the records happens after the timing and memory figures are taken, so it does not
    // count toward them.
    const std::vector<ServerRecord> records = library.ReadAll();
    fewest = std::min(fewest, records.size());
    for (const ServerRecord& r : records)
      ping_error.push_back(
          static_cast<double>(r.ping - delay_by_address[r.address]));
  }

  const double wall_ms = Median(wall);
  std::printf("sweep of 128 servers, delays 20..%lld ms, %d refreshes\n",
              slowest, refreshes);
  // The time left after the slowest delay is the sweep's own overhead; a median of 95 ms with a
  // slowest delay of 80 ms prints 15.
  std::printf(
      "  median wall time      %7.1f ms  (%.1f ms after the slowest server's "
      "delay)\n",
      wall_ms, wall_ms - static_cast<double>(slowest));
  std::printf(
      "  median CPU time       %7.2f ms  (user + system, %.1f%% of wall)\n",
      Median(cpu), 100.0 * Median(cpu) / wall_ms);
  std::printf(
      "  median peak memory    %7.0f KiB (heap in use during a refresh)\n",
      Median(peak_kib));
  std::printf(
      "  median ping error     %7.1f ms  (recorded ping minus configured "
      "delay)\n",
      Median(ping_error));
  std::printf("  fewest records        %7zu\n", fewest);
  return 0;
}
