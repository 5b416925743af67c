// The trace log "ScanOut.txt": what scan start and the scan data thread do.
// Every line is tested and written under one lock, which the close takes
// too, so a line never goes to a closed log and a close never cuts a line.
#pragma once

#include <cstdio>

extern FILE* hTraceLog;

// Appends a formatted line when the trace log is open.
void TraceLine(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Every write and flush is checked: the first that fails closes the log.
void TraceFlush();
// The C library's errno of the write that closed the log since it was
// last opened; 0 when none failed.
int TraceWriteError();
// The trace log's size in bytes (its write position); 0 when closed.
long TraceSize();
bool TraceLogOpen();
// Opens "ScanOut.txt" in the files' directory unless the trace log is
// open already.
void StartTraceLog();
void CloseTraceLog();
