// Wall and CPU time of complete sign-ons: the link waits in the kernel, so
// the CPU time should be a small fraction of the wall time.
//
//   bench_sign_on [ROUNDS]             against a simulator in this process
//   bench_sign_on ROUNDS --external    against COM1 of $QX40LINK_DIR (for
//                                      example a qx40sim started by hand),
//                                      so the process's CPU time is the
//                                      driver's alone
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "qx40link.h"
#include "qx40sim/simulator.h"

namespace {

double Ms(const timespec& t) { return t.tv_sec * 1e3 + t.tv_nsec / 1e6; }

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return Ms(now);
}

double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return Ms(now);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const bool external = argc > 2 && std::strcmp(argv[2], "--external") == 0;

  std::string dir;
  std::unique_ptr<qx40sim::Simulator> sim;
  if (!external) {
    char pattern[] = "/tmp/qx40bench.XXXXXX";
    dir = mkdtemp(pattern);
    setenv("QX40LINK_DIR", dir.c_str(), 1);
    qx40sim::Options options;
    options.linkPath = dir + "/com1";
    sim = std::make_unique<qx40sim::Simulator>(options);
  }

  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    const double thread0 = ThreadCpuMs(), process0 = ProcessCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    const bool ok = EX_InitDev() == 1;
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const double threadMs = ThreadCpuMs() - thread0, processMs = ProcessCpuMs() - process0;
    failures += ok ? 0 : 1;
    std::printf("sign-on %d: %s, wall %.0f ms, caller's thread CPU %.2f ms (%.3f%%), process CPU %.2f ms%s\n", i + 1,
                ok ? "ok" : "FAILED", wallMs, threadMs, 100 * threadMs / wallMs, processMs,
                external ? "" : " (simulator included)");
  }
  sim.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
