// Worker threads on Win32 threads. The stop is cooperative: the driver
// raises its own request and joins; TerminateThread is never used, as it
// can leave the C runtime's stream lock held.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

struct Thread {
  HANDLE handle;
  // Set as the function returns. A join inside the library's detach runs
  // under the loader lock, which a leaving thread needs for its detach
  // notifications, so there the thread handle would never be signalled.
  HANDLE returned;
  ThreadFunc func;
  void* parameter;
};

namespace {

DWORD WINAPI RunThread(LPVOID context) {
  Thread* thread = static_cast<Thread*>(context);
  const DWORD result = thread->func(thread->parameter);
  // The joiner may release `thread` from here on.
  SetEvent(thread->returned);
  return result;
}

}  // namespace

ThreadHandle ThreadCreateSuspended(ThreadFunc func, void* parameter) {
  auto* thread = new Thread{nullptr, nullptr, func, parameter};
  thread->returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (thread->returned)
    thread->handle = CreateThread(nullptr, 0, RunThread, thread, CREATE_SUSPENDED, nullptr);
  if (!thread->handle) {
    if (thread->returned) CloseHandle(thread->returned);
    delete thread;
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
  // At process exit the thread may already have been ended by the system
  // without returning: its handle is signalled then.
  const HANDLE either[2] = {thread->returned, thread->handle};
  WaitForMultipleObjects(2, either, FALSE, INFINITE);
  CloseHandle(thread->handle);
  CloseHandle(thread->returned);
  delete thread;
}

void ThreadJoinAtDetach(ThreadHandle thread, int64_t limitMs) {
  if (!thread) return;
  // Under the loader lock a thread that has not started cannot start, and
  // its handle is never signalled: wait only for the function's own end.
  if (WaitForSingleObject(thread->returned, static_cast<DWORD>(limitMs)) != WAIT_OBJECT_0) return;
  CloseHandle(thread->handle);
  CloseHandle(thread->returned);
  delete thread;
}

}  // namespace platform
