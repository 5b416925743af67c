// The lowest layer of the device link: the port slot table and byte-level
// primitives on the port of `currentPortIndex`, plus the link's two time
// bases (clock units of one millisecond, ticks of 18.2 per second).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/platform.h"

constexpr int kPortSlots = 255;
extern platform::PortHandle portHandles[kPortSlots];
extern int32_t currentPortIndex;

// Cooperative form of the immediate stop: the scan data thread leaves at
// once, without any closing step, when this is raised.
extern std::atomic<uint8_t> fScanDataThread_ABORT_FLAG;
// Wakes the scan data thread's waits (exit and abort requests).
extern platform::WakeHandle hScanWake;

// Process attach: every port slot closed, the scan wake.
void InitLinkState();

struct PortStatus {
  uint32_t cbInQue;   // bytes waiting to be read
  uint32_t cbOutQue;  // bytes not yet sent
};

extern PortStatus portStatus;
extern uint8_t replyByte;
constexpr int kReplyBufferSize = 8;
extern uint8_t replyBuffer[kReplyBufferSize];

int64_t ClockUnits();

// The device path of port `port` (zero-based, 0..kPortSlots - 1) by the
// library's own rule; "" for none.
std::string PortDevicePath(int port);
// Whether a sign-on could open the port now (true for one this library
// holds open); else the reason.
bool PortCanBeOpened(int port, std::string* why);
// The current port's device has gone away (unplugged, hung up), or the
// port could not be opened again.
bool CurrentPortGone();

bool OpenPort(int32_t baud);
void ClosePort();
bool PurgePort();
bool RefreshPortStatus();
bool WriteByte(int32_t value);
bool ReadByte(uint8_t* destination);
// Discards every byte waiting; `replyByte` keeps the last. True when a byte
// came, so that a caller judges `replyByte` only when it is this drain's.
bool DrainInput();
bool ReceiveBytes(int32_t count, int32_t timeout, uint8_t* buffer);
int32_t TickClock();
int32_t TicksAtClock(int64_t clock);
void WaitTicks(int32_t ticks);
void BusyWait(int32_t units);

// Waits until a byte can be read on the current port or the clock reaches
// `deadline`; the wait happens in the kernel.
void WaitForInput(int64_t deadline);
// Up to `count` bytes by `deadline`: those waiting at once, the rest as
// they arrive, in one call to the port, waiting in the kernel. Returns the
// number read. After the immediate stop only those waiting, without a wait.
// `pace`: how the bytes are expected to arrive (see the platform's read).
uint32_t ReadBytes(uint8_t* buffer, uint32_t count, int64_t deadline, platform::ReadPace pace);
// Sleeps until the clock reaches `deadline`.
void PauseUntil(int64_t deadline);
// The immediate stop of the scan data thread has been requested: every wait
// of the link ends at once, so that a re-sign-on on that thread obeys it.
// Only the thread being stopped waits on the link meanwhile.
bool LinkAborted();
// The first clock value at which TickClock() reaches `tick`.
int64_t ClockAtTick(int32_t tick);
