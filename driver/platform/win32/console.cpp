// Console keys and the screen clear for the exerciser.
//
// Keys come from the console when there is one (conio's _getch/_getche).
// Redirected input (a pipe, a file) reaches no console, so there its bytes
// are the keys, unchanged (Enter stays 13 when it is sent as 13).
#include <conio.h>
#include <windows.h>

#include <cstdio>

#include "platform/exerciser.h"

namespace platform {
namespace {

HANDLE Input() { return GetStdHandle(STD_INPUT_HANDLE); }

bool InputIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(Input(), &mode) != 0;
}

int ReadRedirectedKey() {
  unsigned char key = 0;
  DWORD got = 0;
  if (!ReadFile(Input(), &key, 1, &got, nullptr) || got == 0) return -1;
  return key;
}

// _getch delivers a cursor or function key as 0 or 0xE0 followed by its
// scan code. No such key has a command, and its scan code alone would read
// as a letter (PgDn as 'Q', Del as 'S', Home as 'G'), so the pair is
// dropped whole, as the POSIX build drops an escape sequence.
int ReadConsoleKey() {
  for (;;) {
    const int key = _getch();
    if (key != 0 && key != 0xE0) return key;
    _getch();
  }
}

}  // namespace

int ConsoleGetKey() { return InputIsConsole() ? ReadConsoleKey() : ReadRedirectedKey(); }

int ConsoleGetKeyEcho() {
  if (InputIsConsole()) {
    // Echoed once it is known to be a key of its own.
    const int key = ReadConsoleKey();
    _putch(key);
    return key;
  }
  const int key = ReadRedirectedKey();
  if (key >= 0) {
    std::putchar(key);
    std::fflush(stdout);
  }
  return key;
}

// Through the console API rather than by running "cls": no command
// interpreter is started. Redirected output has no screen to clear.
void ConsoleClearScreen() {
  // What was printed before the clear must not appear after it.
  std::fflush(stdout);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO screen;
  if (!GetConsoleScreenBufferInfo(out, &screen)) return;
  const DWORD cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
  const COORD home{0, 0};
  DWORD done = 0;
  FillConsoleOutputCharacterA(out, ' ', cells, home, &done);
  FillConsoleOutputAttribute(out, screen.wAttributes, cells, home, &done);
  SetConsoleCursorPosition(out, home);
}

}  // namespace platform
