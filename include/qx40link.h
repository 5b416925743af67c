/*
 * qx40link.h - the C interface of the QX40LINK driver library.
 *
 * One QX40 data-acquisition module per process, on a serial port. Every
 * export returns one byte: 1 for success, 0 for failure. Narrow arguments
 * are unsigned 8-bit (16-bit for the averaging count); getters write
 * through the caller's pointer, which is not checked.
 *
 * On 32-bit Windows every export is stdcall (it removes its own
 * arguments); a few carry decorated names there (_EX_GetCOMport@4, ...),
 * which the module-definition file gives them. Elsewhere the convention is
 * the platform's own and every name is plain.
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
   worker threads, closes the logs). Always returns 1. */
QX40API int32_t QX40CALL DllEntryPoint(void* instance, uint32_t reason, void* reserved);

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
   replaces it with the nearest rate the module can produce. Ends a
   running scan. */
QX40API uint8_t QX40CALL EX_SetRate(double rate);
QX40API uint8_t QX40CALL EX_GetRate(double* rate);

/* Scan type: 0 single channel, 1 multi-channel, 2 multi-channel with two
   full-scale words (not range-checked). */
QX40API uint8_t QX40CALL EX_SetScanType(uint8_t scanType);
QX40API uint8_t QX40CALL EX_GetScanType(uint8_t* scanType);

/* Single-channel scan code, main channel x16 + sub-channel: the sub-channel
   (low nibble) becomes the polled sub-channel; the getter reports the code
   as set. Ends a running scan. */
QX40API uint8_t QX40CALL EX_SetSingleChanScanChanCode(uint8_t code);
QX40API uint8_t QX40CALL EX_GetSingleChanScanChanCode(uint8_t* code);

/* Signs on: finds the module on its port, wakes it, sets the working baud
   rate, programs the setup, calibrates. Needed before any device call; the
   polled calls below sign on by themselves when needed. */
QX40API uint8_t QX40CALL EX_InitDev(void);
/* Ends a running scan at once, returns to the built-in setup and signs on;
   returns 1 even when the sign-on fails. */
QX40API uint8_t QX40CALL EX_Reset(void);

/* Writes the digital output byte. */
QX40API uint8_t QX40CALL EX_SendDigout(uint8_t value);
/* Reads the digital input byte. */
QX40API uint8_t QX40CALL EX_GetDigin(uint8_t* input);
/* One conversion of the polled channel, in millivolts (not while scanning). */
QX40API uint8_t QX40CALL EX_GetOneConversion(double* millivolts);
/* Selects the polled channel: main channel 0..7, sub-channel 0..15 (larger
   values are clamped). Not while scanning. */
QX40API uint8_t QX40CALL EX_SetPolledModeChan(uint8_t channel, uint8_t subChan);
QX40API uint8_t QX40CALL EX_GetPolledModeChan(uint8_t* channel, uint8_t* subChan);
/* Offset and full-scale self-calibration at gain 1, then offset at the gain set. */
QX40API uint8_t QX40CALL EX_SystemCalibration(void);
/* Full-scale calibration of the polled channel. */
QX40API uint8_t QX40CALL EX_FullScaleCalibration(void);
/* Offset calibration of the polled channel. */
QX40API uint8_t QX40CALL EX_OffsetCalibration(void);

/* The scan interval in seconds, kept within the current limits. */
QX40API uint8_t QX40CALL EX_GetScanInterval(double* interval);
/* Minimal and maximal scan interval for the current setup, three decimals.
   Exported as _EX_GetScanIntervalMinMax@8 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_GetScanIntervalMinMax(double* minimal, double* maximal);
/* Exported as _EX_SetToMinScanInterval@0 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_SetToMinScanInterval(void);
/* Exported as _EX_SetToMaxScanInterval@0 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_SetToMaxScanInterval(void);
/* Accepts an interval strictly between the limits. Exported as
   _EX_SetToUserScanInterval@4 on 32-bit Windows. */
QX40API uint8_t QX40CALL EX_SetToUserScanInterval(double* interval);

/* The channel codes of main channels 0..5 for a multi-channel scan: high
   nibble the first, low nibble the last sub-channel; 16 = not scanned.
   Signs on at once with the new codes; the seventh argument is not read. */
QX40API uint8_t QX40CALL EX_SetMultiChanScanChanCodes(uint8_t code0, uint8_t code1, uint8_t code2,
                                                      uint8_t code3, uint8_t code4, uint8_t code5,
                                                      uint32_t unused);
/* The six codes and the number of channels they select; signs on first
   when not signed on. Returns 0 while a scan runs. */
QX40API uint8_t QX40CALL EX_GetMultiChanScanChanCodes(uint8_t* code0, uint8_t* code1, uint8_t* code2,
                                                      uint8_t* code3, uint8_t* code4, uint8_t* code5,
                                                      uint8_t* numChannels);

#ifdef __cplusplus
}
#endif

#endif /* QX40LINK_H */
