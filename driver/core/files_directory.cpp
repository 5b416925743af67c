#include "core/files_directory.h"

#include "platform/platform.h"

namespace {

// Set by the caller, read when a file is created; a lock, as a caller may
// set it from another thread than the one that starts a scan.
platform::LockHandle DirectoryLock() {
  static const platform::LockHandle lock = platform::LockCreate();
  return lock;
}

std::string filesDirectory;

}  // namespace

bool SetFilesDirectory(const char* directory) {
  std::string full;
  if (directory && *directory) {
    full = platform::FullDirectoryPath(directory);
    if (full.empty()) return false;
  }
  platform::LockAcquire(DirectoryLock());
  filesDirectory = full;
  platform::LockRelease(DirectoryLock());
  return true;
}

std::string FilesDirectory() {
  platform::LockAcquire(DirectoryLock());
  std::string directory = filesDirectory;
  platform::LockRelease(DirectoryLock());
  return directory;
}

std::string LibraryFilePath(const std::string& name) { return platform::PathInDirectory(FilesDirectory(), name); }

std::string FullLibraryFilePath(const std::string& name) {
  const std::string directory = FilesDirectory();
  return platform::PathInDirectory(directory.empty() ? platform::FullDirectoryPath(".") : directory, name);
}
