// The one narrow interface between the driver and the operating system.
//
// Everything the driver needs from the system goes through here; the driver's
// own sources never include a system header. There is one implementation per
// target: posix/ (Linux) and win32/ (32-bit Windows). The exerciser's own
// services (module loading, console keys) are in exerciser.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------- time

// Milliseconds since the process started, from a monotonic wall clock
// (never CPU time: every time-out of the device link is counted in these).
int64_t ClockMs();

// The calendar time now: seconds since 1970-01-01 UTC, to the millisecond
// or better.
double WallClockSeconds();

// Suspends the calling thread for at least `ms` milliseconds.
void SleepMs(int64_t ms);

// Suspends the calling thread until ClockMs() >= deadline.
void SleepUntil(int64_t deadline);

// ---------------------------------------------------------------- serial port

// An open port, or kInvalidPort.
struct Port;
using PortHandle = Port*;
constexpr PortHandle kInvalidPort = nullptr;

// Opens the port of the given Windows name ("COM1", "COM12", ...) for
// exclusive reading and writing. Returns kInvalidPort when the port is
// missing or already in use. On POSIX "COM<k>" is the path
// <system directory>/com<k> when that exists, else /dev/ttyS<k-1>; the
// system directory is $QX40LINK_DIR, else /etc/qx40link.
PortHandle PortOpen(const char* portName);

// The device path PortOpen opens for a Windows port name; "" for a name
// that is not of the form "COM<k>" (k >= 1).
std::string PortPath(const char* portName);

// Opens the port as PortOpen does and closes it again at once. False with
// a short reason ("no such device", "in use by another program",
// "permission denied", "not a serial port", "error <n>") when it cannot be
// opened.
bool PortProbe(const char* portName, std::string* why);

// True once the port's device has gone away (adapter unplugged, line hung
// up): the port delivers nothing from then on.
bool PortGone(PortHandle port);

// Applies the fixed line settings: `baud`, 8 data bits, no parity, 1 stop
// bit, raw bytes, no flow control, DTR asserted and RTS deasserted.
// `modeString` is the same request in the Windows form ("COM1:9600,n,8,1").
bool PortConfigure(PortHandle port, const char* modeString, int32_t baud);

// Sets the driver's receive and transmit queue sizes.
bool PortSetQueueSizes(PortHandle port, uint32_t rxQueueSize, uint32_t txQueueSize);

// Makes every read return at once with what has arrived. A write that the
// device does not take ends after 3000 ms with nothing written (the link's
// own limit for one byte; on POSIX writes never wait).
bool PortSetNonWaitingTimeouts(PortHandle port);

// Discards everything in both queues.
void PortPurge(PortHandle port);

// Reads one byte if one is waiting; never waits. Returns true when a byte
// was read.
bool PortReadByte(PortHandle port, uint8_t* byte);

// Queues one byte for sending. Returns the platform call's result; `written`
// receives the number of bytes queued (0 or 1).
bool PortWriteByte(PortHandle port, uint8_t byte, uint32_t* written);

// Queue counts: bytes waiting to be read and bytes not yet sent. Also clears
// pending line errors. Returns false (counts untouched) when the call fails.
// On POSIX a port whose device has gone (the line hung up) has empty queues.
bool PortQueueCounts(PortHandle port, uint32_t* inQueue, uint32_t* outQueue);

// Waits until a byte can be read or ClockMs() reaches `deadline`, whichever
// comes first. A port whose device has gone away waits out the deadline.
void PortWaitReadable(PortHandle port, int64_t deadline);

// The local date and time now in the C library's ctime form ("Wed Jun 30
// 21:49:08 1993\n": 25 characters with the line end).
std::string CalendarTimeText();

// ---------------------------------------------------------------- locks

// A plain mutual-exclusion lock for the few texts and handles that two
// threads must not see half-changed. Not recursive.
struct Lock;
using LockHandle = Lock*;
LockHandle LockCreate();
void LockAcquire(LockHandle lock);
void LockRelease(LockHandle lock);

// ---------------------------------------------------------------- wake-ups

// A wake-up one thread sends another that waits for the port or a deadline:
// it lets a waiting worker see a stop request at once instead of at the end
// of its wait. Signals do not queue: one wait consumes all sent before it.
struct Wake;
using WakeHandle = Wake*;

WakeHandle WakeCreate();
void WakeSignal(WakeHandle wake);
// Waits until the wake is signalled or ClockMs() reaches `deadline`.
// Returns true when a signal ended (and consumed) the wait.
bool WakeWait(WakeHandle wake, int64_t deadline);
// As WakeWait, looking at the calling thread's message queue every 50 ms
// on Windows (nothing removed), so that the caller's windows are not taken
// for hung over a long pause. The link's tick wait only: elsewhere a look
// costs a round trip and may let the caller's window procedure into the
// library mid-exchange. On POSIX the same as WakeWait.
bool WakeWaitLookingAtMessages(WakeHandle wake, int64_t deadline);
// As PortWaitReadable, also ended by a signal of `wake` (true then).
bool PortWaitReadableOrWake(PortHandle port, WakeHandle wake, int64_t deadline);
// Reads up to `count` bytes into `buffer`: those that have arrived at once,
// then the rest as they come, waiting in the system, until all are in,
// ClockMs() reaches `deadline` or `wake` (which may be null) is signalled.
// Returns the number read. Bytes that arrive one at a time cost the caller
// one call, not one call and one wait per byte. A stop lands as in the
// waits; a port whose device has gone away delivers nothing and waits out
// the deadline. On Windows, where it sleeps through the line time of the
// bytes on their way, it may end up to 10 ms past the deadline, and up to
// 50 ms (a wait step) when bytes due by `pace` are late.
//
// `pace` is what the caller knows of how the bytes arrive, so that the
// read can sleep where a wait on the line would cost more: `due`, when
// the last of them is expected (ClockMs; 0 when not known), by which the
// read tells bytes on their way (slept for at once) from bytes a while
// off, and before which Windows sleeps instead of waiting in a read
// (POSIX waits in the kernel at no cost); `gatherUs`, how long after the
// last of them the read may let further bytes arrive while the line
// delivers them without pause, so that records that follow each other at
// once wake the caller once for several. Neither holds the read past its
// deadline, and only `count` bytes are read.
struct ReadPace {
  int64_t due = 0;
  uint32_t gatherUs = 0;
};
uint32_t PortReadBytesOrWake(PortHandle port, uint8_t* buffer, uint32_t count, WakeHandle wake, int64_t deadline,
                             ReadPace pace = {});

// Waits until a byte can be queued or ClockMs() reaches `deadline`.
void PortWaitWritable(PortHandle port, int64_t deadline);

void PortClose(PortHandle port);

// ---------------------------------------------------------------- threads

// A worker thread. Created suspended: it runs its function only after
// ThreadResume. Stopping is cooperative (the driver raises its own abort
// request and joins).
struct Thread;
using ThreadHandle = Thread*;
using ThreadFunc = uint32_t (*)(void* parameter);

// nullptr when the system refuses a thread.
ThreadHandle ThreadCreateSuspended(ThreadFunc func, void* parameter);
bool ThreadResume(ThreadHandle thread);
bool ThreadSetNormalPriority(ThreadHandle thread);
// Waits until the thread's function has returned, then releases the handle.
void ThreadJoinAndRelease(ThreadHandle thread);
// The same at process detach, where Windows holds the loader lock: a thread
// that never started is not waited for, and one that runs is waited for at
// most `limitMs` (its stop request raised beforehand). Whatever can be
// released safely is released.
void ThreadJoinAtDetach(ThreadHandle thread, int64_t limitMs);

// ---------------------------------------------------------------- user interface

// Message box styles and answers, with the Windows values.
constexpr uint32_t kMbOk = 0x0;
constexpr uint32_t kMbOkCancel = 0x1;
constexpr uint32_t kMbIconWarning = 0x30;
constexpr uint32_t kMbIconInformation = 0x40;
constexpr uint32_t kMbSystemModal = 0x1000;
constexpr uint32_t kMbSetForeground = 0x10000;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// Shows a message box owned by the foreground window and returns the
// button pressed. On POSIX the title and text go to the controlling
// terminal and the answer is read from it; without a terminal the text goes
// to standard error and `answerWithoutUser` is returned at once.
int MessageBoxShow(const char* title, const char* text, uint32_t style, int answerWithoutUser);

// Sounds a tone and returns when it is over (the call always lasts
// `durationMs`). Every tone is recorded, so that a test can see them.
void Tone(uint32_t frequency, uint32_t durationMs);
struct ToneEntry {
  int64_t startMs;  // ClockMs() when the tone began
  uint32_t frequency;
  uint32_t durationMs;
};
std::vector<ToneEntry> TonesSounded();

// ---------------------------------------------------------------- files

// The Windows directory; on POSIX $QX40LINK_DIR when set, else /etc/qx40link.
std::string SystemDirectory();
// Names (without directory) of the entries of `directory` ("" for the
// current one) that match `pattern` ('*' and '?' wildcards), ignoring case.
std::vector<std::string> FindFiles(const std::string& directory, const char* pattern);

// Creates `path` for writing in text mode, failing when it exists already
// (so that two processes never share one new file); nullptr with `*error`
// the C library's errno (EEXIST when it exists).
std::FILE* CreateNewFile(const std::string& path, int* error);
// Cuts the file at `path` to `size` bytes.
bool TruncateFile(const std::string& path, int64_t size);
// `name` in `directory` ("" for the current one: `name` itself).
std::string PathInDirectory(const std::string& directory, const std::string& name);
// The full path of an existing directory (a relative one taken against
// the current directory); "" when it is not an existing directory.
std::string FullDirectoryPath(const std::string& directory);

// The write position of an open file in bytes, at full width (a 32-bit
// long stops at 2 GiB); -1 when it cannot be told.
int64_t FilePosition(std::FILE* file);

// ---------------------------------------------------------------- profile strings

// Windows' private profile files: sections "[name]" of "key=value" lines. A
// bare file name is the file of that name in the Windows directory (on
// POSIX SystemDirectory(), the name matched without regard to case).
// Section, key and value are never null.

// Copies the value of `key` in `section` into `buffer`: at most size - 1
// characters and a terminating zero. A missing file, section or key, and a
// key line without "=", give `defaultValue` instead (its trailing spaces
// dropped). Names match without regard to case and without the blanks
// around them; a value loses the blanks around it and one pair of quotes
// (" or ') around it. Returns the number of characters stored.
uint32_t ProfileStringRead(const char* section, const char* key, const char* defaultValue, char* buffer,
                           uint32_t size, const char* fileName);

// Sets `key` in `section` to `value`, creating the file, the section and the
// key as needed; the rest of the file stays as it was. Returns false when
// the file cannot be written, and for a file above kProfileFileLimit.
bool ProfileStringWrite(const char* section, const char* key, const char* value, const char* fileName);

// No real profile file comes near this size. A larger one, a device that
// never ends (a link to /dev/zero) among them, is refused after reading
// this much, so that neither memory nor time run away with it.
constexpr uint64_t kProfileFileLimit = 1 << 20;

// A profile file read once, for a series of lookups by the rules of
// ProfileStringRead without reading it again.
struct ProfileFile;
using ProfileHandle = ProfileFile*;
enum class ProfileOpening { Opened, Missing, TooLarge, Unreadable };
// Opens the file for lookups; `*profile` is set only when it was opened.
ProfileOpening ProfileOpenForLookups(const char* fileName, ProfileHandle* profile);
uint32_t ProfileLookUp(ProfileHandle profile, const char* section, const char* key, const char* defaultValue,
                       char* buffer, uint32_t size);
void ProfileRelease(ProfileHandle profile);

}  // namespace platform
