/*
 * A C program that uses an installed QX40LINK, as a user's would. The
 * package tests build it against the installed tree through find_package,
 * through pkg-config and, for Windows, against the zip's import library.
 *
 *   consumer            the setup alone, no module needed
 *   consumer DIGIN      then signs on to COM1 and expects DIGIN at the
 *                       digital input
 *
 * Exit status 0 when every check held.
 */
#include <stdio.h>
#include <stdlib.h>

#include "qx40link.h"

/* every_export.c, made from the installed header: links every export. */
extern void (*const qx40_every_export[])(void);
extern const unsigned qx40_export_count;

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  uint8_t gain = 0, port = 99;
  double rate = 0.0;
  unsigned linked = 0, i;

  for (i = 0; i < qx40_export_count; ++i) linked += qx40_every_export[i] != NULL;
  printf("%u of %u exports linked\n", linked, qx40_export_count);
  check(linked == qx40_export_count && linked > 0, "an export did not link");

  check(EX_SetGain(8) == 1 && EX_GetGain(&gain) == 1 && gain == 8, "gain 8 does not read back");
  check(EX_SetGain(3) == 0, "gain 3 was accepted");
  check(EX_GetCOMport(&port) == 1 && port == 0, "the default port is not COM1");
  check(EX_GetRate(&rate) == 1 && rate == 60.0, "the default rate is not 60 Hz");
  printf("gain %u, port %u, rate %.1f Hz\n", gain, port, rate);

  if (argc > 1) {
    const unsigned expected = (unsigned)strtoul(argv[1], NULL, 0);
    uint8_t input = 0;
    check(EX_InitDev() == 1, "no sign-on");
    check(EX_GetDigin(&input) == 1, "no digital input");
    printf("digital input %u\n", input);
    check(input == expected, "wrong digital input");
  }
  return failures == 0 ? 0 : 1;
}
