// Worker threads of the POSIX platform layer when the system refuses them.
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace {

enum ChildResult { kNoThread = 0, kGotAThread = 1, kThrew = 2, kCannotDropRoot = 3, kLimitDoesNotBite = 4 };

uint32_t DoNothing(void*) { return 0; }

// In a child process of its own: no more processes or threads for this
// user. The limit does not apply to root, so root becomes an ordinary user
// first (65534, "nobody").
[[noreturn]] void RunUnderAThreadLimit() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
    _exit(kCannotDropRoot);
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(kLimitDoesNotBite);
  try {
    std::thread probe([] {});
    probe.join();
    _exit(kLimitDoesNotBite);
  } catch (const std::system_error&) {
    // Refused, as it must be for the check below to mean anything.
  }
  platform::ThreadHandle thread = nullptr;
  try {
    thread = platform::ThreadCreateSuspended(DoNothing, nullptr);
  } catch (...) {
    _exit(kThrew);
  }
  if (thread != nullptr) {
    platform::ThreadJoinAndRelease(thread);
    _exit(kGotAThread);
  }
  // _exit: the leak check at exit would need a thread of its own.
  _exit(kNoThread);
}

TEST(Threads, RefusedThreadGivesNoThreadInsteadOfEndingTheProcess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunUnderAThreadLimit();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  switch (WEXITSTATUS(status)) {
    case kCannotDropRoot: GTEST_SKIP() << "running as root without the right to become another user";
    case kLimitDoesNotBite: GTEST_SKIP() << "the process limit does not refuse threads here";
    case kThrew: FAIL() << "the refusal came out as an exception";
    case kGotAThread: FAIL() << "a thread was made under the limit";
    default: EXPECT_EQ(WEXITSTATUS(status), kNoThread);
  }
}

}  // namespace
