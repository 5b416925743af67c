// Wall and CPU time of complete sign-ons against the simulator: the link
// waits in the kernel, so the calling thread's CPU time should be a small
// fraction of the wall time.
#include <ctime>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qx40link.h"
#include "qx40sim/simulator.h"

namespace {

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  char pattern[] = "/tmp/qx40bench.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("QX40LINK_DIR", dir.c_str(), 1);
  qx40sim::Options options;
  options.linkPath = dir + "/com1";
  int failures = 0;
  {
    qx40sim::Simulator sim(options);
    for (int i = 0; i < rounds; ++i) {
      const double cpu0 = ThreadCpuMs();
      const auto wall0 = std::chrono::steady_clock::now();
      const bool ok = EX_InitDev() == 1;
      const double wallMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
      const double cpuMs = ThreadCpuMs() - cpu0;
      failures += ok ? 0 : 1;
      std::printf("sign-on %d: %s, wall %.0f ms, caller's CPU %.2f ms (%.3f%%)\n", i + 1, ok ? "ok" : "FAILED",
                  wallMs, cpuMs, 100 * cpuMs / wallMs);
    }
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
