/*
 * A heap-allocated std::mutex stands behind each handle; its holder must not acquire it again.
 */
#include <mutex>

#include "platform/platform.h"

namespace platform {

struct Lock {
  std::mutex mutex;
};

LockHandle LockCreate() { return new Lock; }
void LockAcquire(LockHandle lock) { lock->mutex.lock(); }
void LockRelease(LockHandle lock) { lock->mutex.unlock(); }

}  // namespace platform
