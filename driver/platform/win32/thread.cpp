// Worker threads on Win32 threads. The stop is cooperative: the driver
// raises its own request and joins; TerminateThread is never used, as it
// can leave the C runtime's stream lock held.
//
// Each worker holds a reference to the module its code lives in, taken by
// the creator, and ends with FreeLibraryAndExitThread: the library is not
// unmapped under a worker that is still executing its last instructions,
// and a FreeLibrary while a worker runs leaves the library loaded until the
// worker has left it.
//
// The process detach of the library holds the loader lock, which a thread
// needs to get through its start (the thread attach notifications) and to
// end. There a thread that has not started is never waited for, and one
// that runs only for a bounded time. A record the detach cannot release,
// because its thread may still use it, passes to the thread, which then
// releases it itself.
#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace platform {

namespace {

enum State : int {
  kCreated,    // not yet in its function (suspended, or not through its start)
  kRunning,    // in its function
  kReturned,   // its function has returned; `returned` is (about to be) set
  kAbandoned,  // given up by a detach: the thread releases its record
};

}  // namespace

struct Thread {
  HANDLE handle;
  // Set as the function returns. Under the loader lock a leaving thread
  // cannot finish its detach notifications, so there its handle would not
  // be signalled yet.
  HANDLE returned;
  HMODULE module;  // the worker's own reference
  ThreadFunc func;
  void* parameter;
  std::atomic<int> state;
};

namespace {

// The parts a thread itself uses: its handle is the joiner's to close.
void ReleaseRecord(Thread* thread) {
  CloseHandle(thread->returned);
  delete thread;
}

void ReleaseAll(Thread* thread) {
  CloseHandle(thread->handle);
  ReleaseRecord(thread);
}

DWORD WINAPI RunThread(LPVOID context) {
  Thread* thread = static_cast<Thread*>(context);
  // Copied first: the record may be released before the thread has left.
  const HMODULE module = thread->module;
  int expected = kCreated;
  if (!thread->state.compare_exchange_strong(expected, kRunning)) {
    ReleaseRecord(thread);
    FreeLibraryAndExitThread(module, 0);
  }
  const DWORD result = thread->func(thread->parameter);
  expected = kRunning;
  if (thread->state.compare_exchange_strong(expected, kReturned)) {
    // The joiner may release the record from here on.
    SetEvent(thread->returned);
  } else {
    ReleaseRecord(thread);
  }
  FreeLibraryAndExitThread(module, result);
}

// Until the thread has returned or has ended without returning (the system
// ends every other thread at process exit); false when `ms` passed first.
bool WaitForEnd(Thread* thread, DWORD ms) {
  const HANDLE either[2] = {thread->returned, thread->handle};
  return WaitForMultipleObjects(2, either, FALSE, ms) != WAIT_TIMEOUT;
}

}  // namespace

ThreadHandle ThreadCreateSuspended(ThreadFunc func, void* parameter) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&RunThread), &module))
    return nullptr;
  auto* thread = new Thread{nullptr, nullptr, module, func, parameter, {kCreated}};
  thread->returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (thread->returned)
    thread->handle = CreateThread(nullptr, 0, RunThread, thread, CREATE_SUSPENDED, nullptr);
  if (!thread->handle) {
    if (thread->returned) CloseHandle(thread->returned);
    delete thread;
    FreeLibrary(module);
    return nullptr;
  }
  return thread;
}

bool ThreadResume(ThreadHandle thread) {
  return thread && ResumeThread(thread->handle) != static_cast<DWORD>(-1);
}

bool ThreadSetNormalPriority(ThreadHandle thread) {
  return thread && SetThreadPriority(thread->handle, THREAD_PRIORITY_NORMAL);
}

void ThreadJoinAndRelease(ThreadHandle thread) {
  if (!thread) return;
  // A thread that was never resumed runs its function now; the driver has
  // raised its stop request first, so the function leaves at once.
  ResumeThread(thread->handle);
  WaitForEnd(thread, INFINITE);
  ReleaseAll(thread);
}

void ThreadJoinAtDetach(ThreadHandle thread, int64_t limitMs) {
  if (!thread) return;
  int expected = kCreated;
  if (thread->state.compare_exchange_strong(expected, kAbandoned)) {
    // Not started: not waited for. Resumed, it leaves at its start and
    // gives its module reference back, should the process go on.
    ResumeThread(thread->handle);
    CloseHandle(thread->handle);
    return;
  }
  const DWORD limit = limitMs <= 0 ? 0 : limitMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limitMs);
  if (WaitForEnd(thread, limit)) {
    ReleaseAll(thread);
    return;
  }
  expected = kRunning;
  if (thread->state.compare_exchange_strong(expected, kAbandoned)) {
    CloseHandle(thread->handle);
    return;
  }
  // It returned just now: its signal follows at once.
  WaitForEnd(thread, INFINITE);
  ReleaseAll(thread);
}

}  // namespace platform
