// Shared libraries for the exerciser: its own directory first, then the
// dynamic loader's search order.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/exerciser.h"

namespace platform {

namespace {

// Directory of the running program, without the trailing slash; empty
// when /proc is not there to tell.
std::string ExecutableDirectory() {
  std::vector<char> path(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return {};
    if (static_cast<size_t>(length) < path.size()) {
      const std::string file(path.data(), static_cast<size_t>(length));
      return file.substr(0, file.find_last_of('/'));
    }
    path.resize(path.size() * 2);
  }
}

// Binding fails at load time, not at the first call, when the library
// itself is incomplete.
void* Open(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

}  // namespace

ModuleHandle ModuleLoad(const char* fileName) {
  if (std::strchr(fileName, '/') == nullptr) {
    const std::string directory = ExecutableDirectory();
    if (!directory.empty()) {
      if (void* module = Open(directory + "/" + fileName)) return module;
    }
  }
  return Open(fileName);
}

void* ModuleSymbol(ModuleHandle module, const char* name) { return dlsym(module, name); }

}  // namespace platform
