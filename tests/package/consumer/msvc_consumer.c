/*
 * The consumer as a program of the MSVC toolchain: compiled by clang for
 * i686-pc-windows-msvc with qx40link.h alone and linked by lld-link against
 * the zip's QX40LINK.lib. It has no C runtime (there are no MSVC headers or
 * libraries on a Linux machine), so it starts at qx40_start and writes with
 * kernel32 alone.
 *
 * Every export is linked (every_export.c), so the Windows loader binds all
 * of them before the program runs; a few calls that need no module, plain
 * and decorated exports both, show the bound functions are the DLL's.
 * Exit status 0 when every check held.
 */
#include "qx40link.h"

typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

/* What MSVC's C runtime defines for programs that use floating point. */
int _fltused = 0;

/* every_export.c, made from the zip's header. */
extern void (*const qx40_every_export[])(void);
extern const unsigned qx40_export_count;

static unsigned failures = 0;

static void put(const char* text) {
  unsigned long size = 0, written;
  while (text[size]) ++size;
  WriteFile(GetStdHandle((unsigned long)-11), text, size, &written, 0);
}

static void put_unsigned(unsigned value) {
  char digits[12];
  char* p = digits + sizeof digits - 1;
  *p = '\0';
  do *--p = (char)('0' + value % 10); while (value /= 10);
  put(p);
}

static void check(int ok, const char* what) {
  if (!ok) {
    put("msvc_consumer: ");
    put(what);
    put("\n");
    ++failures;
  }
}

void __stdcall qx40_start(void) {
  unsigned linked = 0, i;
  uint8_t gain = 0, port = 99;
  double minimal = 0.0, maximal = 0.0;

  for (i = 0; i < qx40_export_count; ++i) linked += qx40_every_export[i] != 0;
  put_unsigned(linked);
  put(" of ");
  put_unsigned(qx40_export_count);
  put(" exports bound\n");
  check(linked == qx40_export_count && linked > 0, "an export was not bound");

  check(EX_SetGain(8) == 1 && EX_GetGain(&gain) == 1 && gain == 8, "gain 8 does not read back");
  check(EX_SetCOMport(2) == 1 && EX_GetCOMport(&port) == 1 && port == 2, "port COM3 does not read back");
  check(EX_GetScanIntervalMinMax(&minimal, &maximal) == 1 && minimal > 0.0 && minimal <= maximal,
        "no scan interval range");
  put("gain ");
  put_unsigned(gain);
  put(", port ");
  put_unsigned(port);
  put("\n");
  ExitProcess(failures == 0 ? 0 : 1);
}
