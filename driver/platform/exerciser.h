// The operating system's services for the exerciser (qx40demo): loading the
// driver library and single keys from the console. The library itself
// never loads a module or reads a key, so these stay out of platform.h.
#pragma once

namespace platform {

using ModuleHandle = void*;
// Loads a shared library by file name with the platform's search order
// (on POSIX the program's own directory first).
ModuleHandle ModuleLoad(const char* fileName);
void* ModuleSymbol(ModuleHandle module, const char* name);

// Reads one key without echo; returns -1 when input has ended.
int ConsoleGetKey();
// Reads one key and echoes it; returns -1 when input has ended.
int ConsoleGetKeyEcho();
void ConsoleClearScreen();

}  // namespace platform
