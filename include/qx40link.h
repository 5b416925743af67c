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

#ifdef __cplusplus
}
#endif

#endif /* QX40LINK_H */
