/*
 * qx40link_ext.h - the extension interface of the QX40LINK driver library.
 *
 * What the library knows about a scan and its files, told instead of left
 * for the caller to infer: a scan's counters and why it ended, a take-out
 * that says which records it hands out, a scan-count limit, the directory
 * the library's files go to, the device path of a port and why it cannot
 * be opened, the ring's capacity, the versions.
 *
 * These functions stand beside the 57 exports of qx40link.h and change
 * none of them. A program that must also run with another implementation
 * of those exports binds these by name at run time and does without them
 * when they are missing (GetProcAddress / dlsym gives NULL).
 *
 * Every name starts with qx40_ and is exported undecorated on every
 * target, the 32-bit DLL included. The calling convention is that of the
 * 57 exports (QX40CALL): stdcall on 32-bit Windows, so a caller that binds
 * the EX_ exports binds these the same way; the platform's own elsewhere.
 * Unless said otherwise a function returns 1 for success and 0 for
 * failure, a null pointer gives 0 and nothing is written, and no call
 * talks to the module or blocks.
 *
 * Records and scans. The module sends one record per scan interval; a
 * record the scan data thread takes off the line and finds whole and well
 * framed is accepted and becomes one scan: one row of the scan log (file
 * logging), one scan in the memory ring (memory logging). Records are
 * numbered from 0 in the order they arrive: record k's row time is k x
 * the interval, and a take-out names the records it hands out. For every
 * scan, once it has ended and EX_EndScan has drained the line:
 *   records the module sent = received + drained
 *   received = accepted + rejected
 *   accepted = stored + not stored          (memory logging on)
 *   accepted = rows written                 (file logging on, no failed write)
 * A record is rejected for a wrong start or end byte, or for being cut
 * short (the record time-out). With memory logging off nothing is stored
 * and nothing counts as not stored.
 */
#ifndef QX40LINK_EXT_H
#define QX40LINK_EXT_H

#include <stdint.h>

#include "qx40link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface this header describes. qx40_interface_version() gives the
   library's; a library of a higher version has every function and field
   of the lower ones. */
#define QX40_EXT_VERSION 1

/* Why the running or last scan ended (qx40_scan_status.endCause). */
#define QX40_END_NONE 0           /* running, or no scan started yet */
#define QX40_END_CALLER 1         /* EX_EndScan or EX_Stop asked for the end */
#define QX40_END_RUN_LENGTH 2     /* the run length is over */
#define QX40_END_SCAN_COUNT 3     /* the scan-count limit is reached */
#define QX40_END_RING_FULL 4      /* memory logging with bit 4: the ring was full */
#define QX40_END_RECORD_TIMEOUT 5 /* a record did not complete in time; the module was signed on afresh */
#define QX40_END_BAD_RECORD 6     /* a record's start or end byte was wrong */
#define QX40_END_LINE_LOST 7      /* the port's device went away (unplugged, hung up) */
#define QX40_END_SIGN_ON_FAILED 8 /* after a record time-out the new sign-on failed */
#define QX40_END_WRITE_FAILED 9   /* a scan log write failed with memory logging off */
#define QX40_END_BACKLOG 10       /* more records waited in the receive queue than it holds */
#define QX40_END_DISCARDED 11     /* stopped at once: a setter, EX_Run, process detach */
#define QX40_END_START_FAILED 12  /* the module did not echo the start command */
#define QX40_END_NOT_STARTED 13   /* the start failed before the start command: refused
                                     (no reading in the channel codes), the module did
                                     not take the setup (sign-on, calibration, averaging,
                                     channel), no scan log without memory logging, or
                                     no thread; every count is 0 */

/* A scan's counters and state: the running scan's, else the last one's
   (all zero before the first start). A scan start begins them afresh,
   a start that fails too: its end cause then tells how far it came
   (QX40_END_NOT_STARTED, QX40_END_START_FAILED), never the scan before.
   While the scan runs they are read one by one; once `running` is 0 they
   are final except recordsDrained, which EX_EndScan adds. Layout: the same
   on every target (8-byte fields at multiples of 8). */
typedef struct qx40_scan_status {
  uint32_t size;             /* in: sizeof(qx40_scan_status_t); out: bytes filled */
  uint32_t running;          /* 1 while the scan data thread runs */
  uint64_t recordsReceived;  /* taken off the line, accepted or rejected */
  uint64_t scansStored;      /* accepted and put into the memory ring */
  uint64_t scansNotStored;   /* accepted, but the ring was full */
  uint64_t recordsRejected;  /* wrong start or end byte, cut short */
  uint64_t recordsDrained;   /* whole records EX_EndScan found on the line */
  uint64_t rowsWritten;      /* scan log rows complete on disk */
  uint64_t failedWriteRow;   /* the row being written when a write failed */
  double firstRecordTime;    /* when the first record was taken: seconds since
                                1970-01-01 UTC; 0 before it */
  double intervalClockHz;    /* F: the module counts the interval in 1/F s */
  uint32_t intervalCount;    /* N: the interval is (N + 1) / F seconds */
  int32_t failedWriteError;  /* the C library's errno of the first failed scan
                                log write (ENOSPC, EFBIG, EIO, ...); 0 none.
                                File logging stops there; the log keeps its
                                whole rows and has no summary */
  int32_t traceWriteError;   /* the same for the trace log: the write that closed
                                it since it was last opened (EX_DoScanDebug) */
  uint32_t endCause;         /* QX40_END_... */
  uint32_t scanCountLimit;   /* the limit this scan runs with; 0 none */
  uint32_t pointsPerScan;    /* values per scan in a take-out */
  uint32_t ringCapacity;     /* scans the ring holds with this scan's points */
  uint32_t reserved;
} qx40_scan_status_t;

/* The version of this interface the library implements (QX40_EXT_VERSION
   of its build). */
QX40API uint32_t QX40CALL qx40_interface_version(void);
/* The library's version text, as the trace log shows it ("1,25,2005,0").
   0 when it does not fit into `size` bytes with its zero. */
QX40API uint8_t QX40CALL qx40_get_library_version(char* text, uint32_t size);

/* Fills `status` up to status->size bytes (which must cover at least the
   fields of version 1, else 0) and sets status->size to the bytes filled. */
QX40API uint8_t QX40CALL qx40_get_scan_status(qx40_scan_status_t* status);
/* A short text for an end cause ("caller", "run length", "ring full",
   ...); "unknown" for a code not listed above. Never null; the text lives
   as long as the library. */
QX40API const char* QX40CALL qx40_end_cause_text(uint32_t endCause);
/* The full path of the scan log the running or last scan opened; "" when
   it opened none (file logging off, or the file could not be created). 0
   when the path does not fit into `size` bytes with its zero. */
QX40API uint8_t QX40CALL qx40_get_scan_log_path(char* path, uint32_t size);

/* Takes up to `count` scans out of the memory ring as EX_GetScanDataDbl
   does (volts, oldest first, its end-of-scan rule), with two differences:
   the scans of one call are consecutive records, so a call stops at a gap
   (records not stored while the ring was full), and *firstRecord receives
   the number of the first record it hands out (written only when
   *scansTaken > 0). It also serves a scan that EX_StartScan began without
   EX_InitDev. Changes state: the scans taken leave the ring. */
QX40API uint8_t QX40CALL qx40_take_scans(double* values, uint32_t count, uint32_t* scansTaken,
                                         uint32_t* scansLeft, uint8_t* scanRunning, uint64_t* firstRecord);

/* Scans started from now on end after `scans` accepted records (0: no
   limit, the default), cause QX40_END_SCAN_COUNT; the module streams on
   until EX_EndScan, as after a run length. Each accepted record counts,
   whether the ring had room for it or not. A running scan keeps its limit. */
QX40API uint8_t QX40CALL qx40_set_scan_count_limit(uint32_t scans);
QX40API uint8_t QX40CALL qx40_get_scan_count_limit(uint32_t* scans);

/* 1 when the library is signed on (EX_InitDev, or a polled call's own
   sign-on, succeeded and nothing has undone it), else 0. */
QX40API uint8_t QX40CALL qx40_signed_on(void);

/* The directory of the files the library creates: the scan logs, the
   trace log "ScanOut.txt" and the setup report "DevInfo.txt". NULL or ""
   is the process's current directory at each file's creation (the
   default); any other text must name an existing directory (a relative
   one is taken against the current directory now) and is kept as a full
   path. The process's current directory is never changed. Applies to the
   files created from then on. 0 when the directory does not exist; the
   setting is then unchanged. The configuration file stays in the system
   directory (qx40link.h). */
QX40API uint8_t QX40CALL qx40_set_files_directory(const char* directory);
/* The directory as set: "" for the current directory. 0 when it does not
   fit into `size` bytes with its zero. */
QX40API uint8_t QX40CALL qx40_get_files_directory(char* directory, uint32_t size);

/* The device path port `port` (0 = COM1, as EX_SetCOMport counts) is
   opened by: on POSIX <system directory>/com<port+1> when that exists,
   else /dev/ttyS<port>; on Windows \\.\COM<port+1>. 0 for port 255, which
   has no slot, and when the path does not fit into `size` bytes. */
QX40API uint8_t QX40CALL qx40_get_port_path(uint8_t port, char* path, uint32_t size);
/* Whether a sign-on could open the port now: it is opened exclusively as
   the sign-on opens it and closed again, with nothing sent (opening a
   serial port may change its modem lines). 1 when it opened, or when this
   library holds it open; else 0 with the reason in `why` ("no such
   device", "in use by another program", "permission denied", "not a
   serial port", "no such port number", or "error <n>"), cut to fit
   `size` bytes. */
QX40API uint8_t QX40CALL qx40_check_port(uint8_t port, char* why, uint32_t size);

/* The memory ring: `slots` values in all, and the scans of the current
   setup (numChannels values, 2 more for scan type 2) that fit: a scan
   that finds this many unread is not stored. Takes the built-in setup
   when none is loaded yet, as the getters of qx40link.h do. */
QX40API uint8_t QX40CALL qx40_get_ring_capacity(uint32_t* slots, uint32_t* scans);

#ifdef __cplusplus
}
#endif

#endif /* QX40LINK_EXT_H */
