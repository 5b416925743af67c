// The win32 thread model of MinGW has no std::mutex: a slim reader/writer
// lock, taken exclusively.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

struct Lock {
  SRWLOCK srw;
};

LockHandle LockCreate() { return new Lock{SRWLOCK_INIT}; }
void LockAcquire(LockHandle lock) { AcquireSRWLockExclusive(&lock->srw); }
void LockRelease(LockHandle lock) { ReleaseSRWLockExclusive(&lock->srw); }

}  // namespace platform
