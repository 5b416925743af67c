/*
 * qx40link.h - the C interface of the QX40LINK driver library.
 *
 * One QX40 data-acquisition module per process, on a serial port. Every
 * export returns one byte: 1 for success, 0 for failure. Narrow arguments
 * are unsigned 8-bit (16-bit for the averaging count); getters write
 * through the caller's pointers, and one given a null pointer returns 0
 * and touches nothing.
 *
 * On 32-bit Windows every export is stdcall (it removes its own
 * arguments); a few carry decorated names there (_EX_GetCOMport@4, ...),
 * which the module-definition file gives them. Elsewhere the convention is
 * the platform's own and every name is plain.
 *
 * No C++ exception leaves an export: any failure inside is its 0.
 *
 * What the module runs is kept apart from the caller's setup: values are
 * decoded, and scan rows timed, with what the module was last sent and
 * acknowledged. Before a scan start, a polled conversion or a calibration
 * the library sends the least that makes the module run the caller's
 * setup: the mode registers (132, two frames, their echo) when only gain,
 * polarity, word width or rate changed; the averaging command (4) when the
 * averaging count changed; a sign-on when the channel codes, the chosen
 * interval, the filter, the port or the line rate changed, when the setup
 * has grown too slow for the module's interval, or when the module's
 * state is unknown (a failed exchange, standby, sleep, reset). With
 * nothing changed the frames are those of the call alone.
 *
 * A 0 says nothing more. The one detail of a failure is errorType in the
 * setup report (EX_ShowDevSetupInfo_*): the byte a conversion got instead
 * of its echo, 1 for a short conversion reply or a scan record with a
 * wrong start byte, 2 for a scan record cut short, 10 for one ended by the
 * module's time-out marker, 3 for a full receive queue. Only the built-in
 * setup (EX_SetDevToDefaultSetup, EX_SetDevToIniSetup, EX_Reset) sets it
 * back to 0.
 *
 * Each comment below says what the export does to a running scan:
 *   refuses   returns 0 and leaves the scan running;
 *   ends      ends it as EX_EndScan does (discards it if that fails);
 *   discards  stops the scan data thread at once; nothing is sent, the
 *             module streams on until the next sign-on;
 * and nothing when the scan runs on untouched. Getters change nothing
 * unless their comment says so; the first call that reads or changes the
 * setup (a getter too) takes the built-in setup.
 *
 * "Blocks" is the longest a call can take, from the library's time-outs,
 * on a line that takes what is written:
 *   R  the reply time-out, 2 x (average / rate + baud index / 10 + 2) s:
 *      4.03 s with the built-in setup;
 *   S  a sign-on: 5.5 s when nothing answers its wake-up (ten cycles of
 *      ten 55 ms ticks), else up to 4 attempts of at most 10.4 s + R each
 *      (the wake-up, two silent seconds, the baud and mode echoes within
 *      1 s each, pauses, the version within R); 2 s more first when the
 *      module may still stream (its end command and a drain until quiet);
 *   C  the system calibration: 6 s + 4 R (4 s at gain 1);
 *   I  the sign-on EX_InitDev makes: S + C + R;
 *   E  the end-of-scan wait: 5 x average / rate for every scanned channel
 *      (one for scan type 0);
 *   T  the scan data thread's step in progress: the sign-on S that a
 *      record time-out (scan interval + 2 s without a whole record) has
 *      begun, after a pause of 0.2 s; nothing while it waits for a record.
 * A frame that meets a line that takes nothing adds up to 8 s: 5 s waiting
 * for room in the transmit queue, 3 s for its first byte, which then fails
 * the frame and mostly the call.
 * Calls without "Blocks" return at once.
 */
#ifndef QX40LINK_H
#define QX40LINK_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QX40CALL __stdcall
#else
#define QX40CALL
#endif

#if defined(QX40LINK_BUILD) && !defined(_WIN32)
#define QX40API __attribute__((visibility("default")))
#else
#define QX40API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Process entry: reason 1 attaches, 0 detaches (closes the port, stops the
   worker threads, closes the logs). Always returns 1. Detach discards a
   scan. Blocks: at most 2 s for the scan data thread and 1 s for each
   run-end beeper thread to leave. */
QX40API int32_t QX40CALL DllEntryPoint(void* instance, uint32_t reason, void* reserved);

/* The setters and getters down to EX_GetSingleChanScanChanCode change the
   caller's setup only; the module is brought up to it before the next scan
   start, polled conversion or calibration (see the top). A running scan
   runs on unless the comment says otherwise. */

/* Serial port number, zero-based: 0 is COM1. Takes effect at the next sign-on. */
QX40API uint8_t QX40CALL EX_SetCOMport(uint8_t port);
/* Exported as _EX_GetCOMport@4 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_GetCOMport(uint8_t* port);

/* Gain 1, 2, 4, ... 128; any other value is refused. */
QX40API uint8_t QX40CALL EX_SetGain(uint8_t gain);
QX40API uint8_t QX40CALL EX_GetGain(uint8_t* gain);

/* On-device averaging count, a power of two from 1 to 32768. */
QX40API uint8_t QX40CALL EX_SetRemoteAverage(uint16_t average);
QX40API uint8_t QX40CALL EX_GetRemoteAverage(uint16_t* average);

/* 1 = bipolar, 0 = unipolar; any other value means bipolar. */
QX40API uint8_t QX40CALL EX_SetPolarity(uint8_t biPolar);
QX40API uint8_t QX40CALL EX_GetPolarity(uint8_t* biPolar);

/* Filter selection 0, 1 or 2 (not range-checked). */
QX40API uint8_t QX40CALL EX_SetFilter(uint8_t filter);
QX40API uint8_t QX40CALL EX_GetFilter(uint8_t* filter);

/* Conversion rate in Hz, stored in single precision; the next sign-on
   replaces it with the nearest rate the module can produce. Discards a
   running scan. */
QX40API uint8_t QX40CALL EX_SetRate(double rate);
QX40API uint8_t QX40CALL EX_GetRate(double* rate);

/* Scan type: 0 single channel, 1 multi-channel, 2 multi-channel with two
   full-scale words (not range-checked). */
QX40API uint8_t QX40CALL EX_SetScanType(uint8_t scanType);
QX40API uint8_t QX40CALL EX_GetScanType(uint8_t* scanType);

/* Single-channel scan code, main channel x16 + sub-channel: the sub-channel
   (low nibble) becomes the polled sub-channel; the getter reports the code
   as set. Discards a running scan. */
QX40API uint8_t QX40CALL EX_SetSingleChanScanChanCode(uint8_t code);
QX40API uint8_t QX40CALL EX_GetSingleChanScanChanCode(uint8_t* code);

/* The setup, built in or from the configuration file "QX40LINK.INI" (in
   the Windows directory; on POSIX the system directory, $QX40LINK_DIR or
   else /etc/qx40link, the name without regard to case). Each ends a running
   scan first and leaves the library not signed on: the module learns the
   setup at the next sign-on. Blocks: EX_EndScan's time. */
QX40API uint8_t QX40CALL EX_SetDevToDefaultSetup(void);
/* The built-in setup with the file's values over it. Returns 0 when there
   is no file, when a key has an empty value, and for a file larger than
   1 MiB, which is refused after reading that much (then the built-in setup
   returns with the next call; the trace log says why). */
QX40API uint8_t QX40CALL EX_SetDevToIniSetup(void);
/* Writes the setup the library uses into the file, keeping the file's other
   lines: while a setup is pending (a fresh library, a failed load) that is
   the built-in one. Numbers are written alike in every locale; the
   single-channel keys hold the polled channel a single-channel scan reads.
   Disabled (returns 0, writes nothing) unless the environment variable
   QX40LINK_INI_WRITE is 1 when the library is loaded. Returns 0, after
   writing every entry, when the file would not load back as this setup
   (a rate of 1000 Hz or more, averaging above 128, a scan type or filter
   above 2); the trace log names the entries. A running scan runs on. */
QX40API uint8_t QX40CALL EX_WriteCurrentConfigToIniFile(void);

/* Signs on: finds the module on its port, wakes it, sets the working baud
   rate, programs the setup, calibrates. Needed before any device call; the
   polled calls below sign on by themselves when needed. Not meant for a
   running scan, which it neither ends nor refuses: use EX_EndScan first.
   Blocks: I. */
QX40API uint8_t QX40CALL EX_InitDev(void);
/* Discards a running scan, returns to the built-in setup and signs on;
   returns 1 even when the sign-on fails. The module's firmware version,
   once read on this port, is kept: no second dialogue for an older
   module's clock. Blocks: I. */
QX40API uint8_t QX40CALL EX_Reset(void);

/* The polled calls refuse a running scan (its replies would land in the
   scan stream), end the scan of a module that streams on after its scan
   ended by itself (as EX_EndScan, 2 E + R), sign on first when not signed
   on (I), and after a failed exchange sign on again (I) and repeat it
   once. */

/* Writes the digital output byte. Blocks: 2 I. */
QX40API uint8_t QX40CALL EX_SendDigout(uint8_t value);
/* Reads the digital input byte. Blocks: 2 I + 2 R. */
QX40API uint8_t QX40CALL EX_GetDigin(uint8_t* input);
/* One conversion of the polled channel, in millivolts, read with the word
   width and polarity the module runs: first the mode registers and the
   averaging command where the setup changed, or a sign-on (I) where they
   cannot do it; the channel selection and the conversion each repeat once.
   Blocks: 4 I + 0.5 s + 6 R. */
QX40API uint8_t QX40CALL EX_GetOneConversion(double* millivolts);
/* Selects the polled channel: main channel 0..7, sub-channel 0..15 (larger
   values are clamped). Blocks: 2 I. */
QX40API uint8_t QX40CALL EX_SetPolledModeChan(uint8_t channel, uint8_t subChan);
/* The getter runs under a scan too. */
QX40API uint8_t QX40CALL EX_GetPolledModeChan(uint8_t* channel, uint8_t* subChan);
/* The calibrations discard a running scan (the module stays signed on
   then) and end the scan of a module that streams on, else sign on without
   calibrating (S) when not signed on; they run at the caller's mode
   registers (written first where they differ, 2 R); after it they select
   the polled channel again, with one new sign-on (I) if that fails. */

/* Offset and full-scale self-calibration at gain 1, then offset at the gain
   set. Blocks: S + C + I. */
QX40API uint8_t QX40CALL EX_SystemCalibration(void);
/* Full-scale calibration of the polled channel. Blocks: S + 2 R + I. */
QX40API uint8_t QX40CALL EX_FullScaleCalibration(void);
/* Offset calibration of the polled channel. Blocks: as EX_FullScaleCalibration. */
QX40API uint8_t QX40CALL EX_OffsetCalibration(void);
/* Standby (nonzero) or not, through the mode registers; ends a running scan
   first and leaves the library not signed on, so the next sign-on wakes
   the module. Returns 1 whatever the module answers. Blocks: EX_EndScan's
   time + 2 R. */
QX40API uint8_t QX40CALL EX_Standby(uint8_t enter);
/* Puts the module to sleep, whatever the argument, as EX_Standby does.
   Blocks: EX_EndScan's time + 0.5 s. */
QX40API uint8_t QX40CALL EX_Sleep(uint8_t enter);

/* The scan interval. The interval a sign-on programs, the limits the
   getters report and the check before a scan start are one computation,
   with the clock of the module's firmware (the newer firmware's,
   4882.8125 Hz / 2^baud, until a sign-on has read the version), so that
   EX_InitDev then EX_StartScan sign on once. Every sign-on programs the
   chosen interval (below) while it lies within the limits of the setup at
   that sign-on, else the minimal one; a scan start signs on again first
   when the module's interval is not the chosen one, or without a choice
   is shorter than the setup's minimal (a faster setup keeps it). When the
   minimal interval would need a count beyond 24 bits
   the averaging count is halved until it fits; no count is sent cut. A
   running scan keeps its interval, and its rows count the module's own,
   (N + 1) / F. No interval is shorter than one record's time on the line.
   None of these talks to the module or ends a scan. */

/* The interval in seconds a scan started now runs at (the running scan's
   while one runs), quantised to the module's clock. Changes nothing. */
QX40API uint8_t QX40CALL EX_GetScanInterval(double* interval);
/* Minimal and maximal scan interval for the current setup, three decimals.
   Before a sign-on has read the firmware's version the maximal is the
   newer clock's, 3386 s at baud index 0 (4233 s once an older module has
   been met). Changes nothing. Exported as _EX_GetScanIntervalMinMax@8 on
   32-bit Windows. */
QX40API uint8_t QX40CALL EX_GetScanIntervalMinMax(double* minimal, double* maximal);
/* Scans at the minimal interval of each later sign-on's setup (the
   default). Exported as _EX_SetToMinScanInterval@0 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_SetToMinScanInterval(void);
/* Chooses the longest interval the module can count, resolved at each
   sign-on with the clock of the module it finds. Exported as
   _EX_SetToMaxScanInterval@0 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_SetToMaxScanInterval(void);
/* Chooses an interval strictly between the limits; 0 otherwise, the choice
   unchanged. Exported as _EX_SetToUserScanInterval@4 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_SetToUserScanInterval(double* interval);

/* The channel codes of main channels 0..5 for a multi-channel scan: high
   nibble the first, low nibble the last sub-channel; 16 = not scanned.
   Ends a running scan and signs on at once with the new codes; the seventh
   argument is not read. Blocks: EX_EndScan's time + I. */
QX40API uint8_t QX40CALL EX_SetMultiChanScanChanCodes(uint8_t code0, uint8_t code1, uint8_t code2,
                                                      uint8_t code3, uint8_t code4, uint8_t code5,
                                                      uint32_t unused);
/* The six codes and the number of channels they select. Refuses a running
   scan. Changes state: signs on first when not signed on. Blocks: I. */
QX40API uint8_t QX40CALL EX_GetMultiChanScanChanCodes(uint8_t* code0, uint8_t* code1, uint8_t* code2,
                                                      uint8_t* code3, uint8_t* code4, uint8_t* code5,
                                                      uint8_t* numChannels);

/* ---- continuous scans ------------------------------------------------ */

/* Starts a continuous scan of the scan type set: signs on when needed (but
   then leaves the library not signed on: use EX_Run or EX_InitDev first to
   take data from memory), calibrates, opens a new scan log when file
   logging is on (the next free "ScanLog_<n>.txt", never an existing file;
   every write is checked, and the first that fails stops file logging for
   the scan, the log cut back to its whole rows and without a summary; the
   scan goes on into memory, or ends without memory logging), starts the
   module and the scan data thread. The scan
   keeps a copy of the setup it started with (polarity, word width,
   channels, interval): its rows and the scans taken out of memory are
   decoded and timed with it, whatever setters are called meanwhile. A
   single-channel scan (type 0) reads the polled channel, which its log's
   header names. Returns 0 before anything is sent when no channel is
   scanned (every channel code 16), whatever the scan type. A running scan,
   or the scan of a module that streams on after its thread ended, is a
   restart: it is ended first as EX_EndScan ends it (its end command and
   the acknowledgement), never with a command into the stream. Then the
   module is brought up to the setup (the mode registers before the
   calibration when they differ at gain 1, a sign-on for codes or
   interval). Blocks: EX_EndScan's time when a scan runs, S + C + 2 R, and
   S more when the module must be signed on first; for scan type 0 also
   2 x the filter's settle time + 1 s (10 s at filter 0); and until the
   user answers the warning when the scan log cannot be created and there
   is a user to ask (a terminal on POSIX). */
QX40API uint8_t QX40CALL EX_StartScan(void);
/* Asks the scan data thread to end, waits for it (it leaves at once, the
   rest of a record it has begun to the drain), stops the module and
   reselects the polled channel, signing on again if that fails. 1 only
   when the module acknowledged the end: what it sends after the end
   command is whole records, one 138, then quiet (0.15 s and two byte
   times). Otherwise 0, and the library is not signed on: the next sign-on
   sends the end command and drains the line first. A record that stops
   part-way and stays quiet as long is counted as rejected, and the call
   returns 0 then without waiting out R.
   Blocks: T + 2 E + R + 0.2 s, and I more after a failed reselection. */
QX40API uint8_t QX40CALL EX_EndScan(void);
/* Discards a running scan, signs on afresh and starts a scan. Blocks:
   I + EX_StartScan's time. */
QX40API uint8_t QX40CALL EX_Run(void);
/* EX_EndScan when signed on; 0 otherwise, sending nothing (a scan started
   by EX_StartScan alone then runs on). */
QX40API uint8_t QX40CALL EX_Stop(void);
/* 1 while signed on and a scan data thread runs. */
QX40API uint8_t QX40CALL EX_CheckRun(void);

/* Takes up to `count` scans out of the memory ring, oldest first, each as
   numChannels values (two full-scale words first for scan type 2): volts,
   or the raw counts for EX_GetScanDataInt. Only scans stored with memory
   logging on are handed out. The ring holds 8640 values: a scan that finds
   8640 / (values per scan) unread is not stored (with bit 4 it ends the
   scan instead), so no unread scan is overwritten; qx40link_ext.h counts
   the scans not stored and says where they fall.
   While the scan runs: 1 with *scanRunning = 1, also when nothing is
   stored (*scansTaken = 0). After the scan has ended, by any cause: 1 with
   *scanRunning = 0 while its last scans remain, then 0 with *scansTaken = 0
   and *scanRunning = 0, so a loop `while (EX_GetScanDataDbl(...))` ends
   with every scan. The scans stay until the next scan start or EX_InitDev.
   Returns 0, writing nothing, when not signed on. Changes state: the scans
   taken leave the ring. */
QX40API uint8_t QX40CALL EX_GetScanDataDbl(double* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning);
QX40API uint8_t QX40CALL EX_GetScanDataInt(int32_t* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning);
/* Data logging bits: 1 scan log file, 2 memory ring, 4 end the scan when
   the ring is full, 8 close the scan log at `sizeLimit` bytes (with bit 0).
   The third argument is not read. A running scan reads them at its next
   record. */
QX40API uint8_t QX40CALL EX_SetDataLogOptions(uint8_t options, uint32_t sizeLimit, uint32_t unused);
QX40API uint8_t QX40CALL EX_GetDataLogOptions(uint32_t* options, uint32_t* sizeLimit, uint32_t unused);

/* The scan log summary's description and the text appended to each row;
   at most 511 characters; a running scan takes a new text at its next row.
   A line end or a tab in a text is written as a blank, so that it cannot
   add rows, cells or summary lines; the text itself is kept as given. */
QX40API uint8_t QX40CALL EX_SetExperimentName(const char* text);
QX40API uint8_t QX40CALL EX_AddLogFileComment(const char* text);

/* Run length of the next scans (0 = unlimited, any other value as given,
   up to the largest); discards a running scan. */
QX40API uint8_t QX40CALL EX_SetLengthOfRunMs(uint32_t milliseconds);
QX40API uint8_t QX40CALL EX_SetLengthOfRunSec(uint32_t seconds);
/* Run-end beeper: after the run, a tone of `frequency` Hz for `durationMs`
   every `intervalSec` seconds, until `totalSec` seconds after the scan's
   start; 0 takes the defaults 440, 50, 2 and 10. For the next scans. */
QX40API uint8_t QX40CALL EX_SetRunEndBeepOptions(uint8_t enable, uint32_t frequency, uint32_t durationMs,
                                                 uint32_t intervalSec, uint32_t totalSec);
/* Silences the beeper at once, every beep thread of earlier runs included,
   and disables it for later scans; a running scan runs on. */
QX40API uint8_t QX40CALL EX_StopRunEndBeep(void);

/* Trace log "ScanOut.txt" in the current directory (or the directory of
   qx40_set_files_directory): nonzero opens it (keeping one that is open),
   0 closes it; a running scan writes into the log it finds. A write that
   fails closes it. Always returns 1. */
QX40API uint8_t QX40CALL EX_DoScanDebug(uint8_t level);

/* The setup report: every field of the device record, one "name: value"
   line each; a running scan runs on. In a message box titled "in DLL" (on
   POSIX: on the terminal, or on standard error without one), blocking
   until the user closes it ... */
QX40API uint8_t QX40CALL EX_ShowDevSetupInfo_MsgBox(void);
/* ... or in "DevInfo.txt" in the current directory (or the directory of
   qx40_set_files_directory), after the time it was written. Returns 1
   also when the file cannot be created. */
QX40API uint8_t QX40CALL EX_ShowDevSetupInfo_WriteToFile(void);

#ifdef __cplusplus
}
#endif

#endif /* QX40LINK_H */
