// Worker threads on std::thread. "Created suspended" is a start gate that
// ThreadResume opens.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace platform {

struct Thread {
  std::mutex gateLock;
  std::condition_variable gate;
  bool resumed = false;
  std::thread worker;
};

// A system that refuses the thread (process or memory limits) gives no
// thread, as on Win32; the exception must not reach the exported function
// that asked, which is extern "C".
ThreadHandle ThreadCreateSuspended(ThreadFunc func, void* parameter) {
  auto* thread = new Thread;
  try {
    thread->worker = std::thread([thread, func, parameter] {
      {
        std::unique_lock<std::mutex> lock(thread->gateLock);
        thread->gate.wait(lock, [thread] { return thread->resumed; });
      }
      func(parameter);
    });
  } catch (const std::system_error&) {
    delete thread;
    return nullptr;
  }
  return thread;
}

bool ThreadResume(ThreadHandle thread) {
  if (!thread) return false;
  {
    std::lock_guard<std::mutex> lock(thread->gateLock);
    thread->resumed = true;
  }
  thread->gate.notify_one();
  return true;
}

// Threads are created at the normal priority already.
bool ThreadSetNormalPriority(ThreadHandle thread) { return thread != nullptr; }

void ThreadJoinAndRelease(ThreadHandle thread) {
  if (!thread) return;
  // A thread that was never resumed runs its function now; the driver has
  // raised its stop request first, so the function leaves at once.
  ThreadResume(thread);
  thread->worker.join();
  delete thread;
}

// No loader lock here: the library's destructor may join like anyone else,
// and the stop request raised before makes the thread leave at once.
void ThreadJoinAtDetach(ThreadHandle thread, int64_t /*limitMs*/) { ThreadJoinAndRelease(thread); }

}  // namespace platform
