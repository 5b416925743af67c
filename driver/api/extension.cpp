// The extension interface (qx40link_ext.h): what the library knows about a
// scan, its files and its ports, told to the caller.
#include <cstring>
#include <string>

#include "acquisition/memory_ring.h"
#include "acquisition/scan_status.h"
#include "core/device.h"
#include "core/files_directory.h"
#include "link/serial_link.h"
#include "qx40link_ext.h"

namespace {

// Copies `text` with its zero into `out`; false (nothing written) when it
// does not fit.
bool CopyOut(const std::string& text, char* out, uint32_t size) {
  if (!out || text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Copies as much of `text` as fits, always with its zero.
void CopyCut(const std::string& text, char* out, uint32_t size) {
  if (!out || size == 0) return;
  const size_t length = text.size() < size ? text.size() : size - 1;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

}  // namespace

extern "C" {

QX40API uint32_t QX40CALL qx40_interface_version() { return QX40_EXT_VERSION; }

QX40API uint8_t QX40CALL qx40_get_library_version(char* text, uint32_t size) {
  return CopyOut(kLibraryVersion, text, size) ? 1 : 0;
}

QX40API uint8_t QX40CALL qx40_get_scan_status(qx40_scan_status_t* status) {
  if (!status || status->size < sizeof(qx40_scan_status_t)) return 0;
  // A caller built with a later header gets the fields this library has.
  qx40_scan_status_t filled{};
  filled.size = sizeof filled;
  FillScanStatus(&filled);
  std::memcpy(status, &filled, sizeof filled);
  return 1;
}

QX40API const char* QX40CALL qx40_end_cause_text(uint32_t endCause) { return EndCauseText(endCause); }

QX40API uint8_t QX40CALL qx40_get_scan_log_path(char* path, uint32_t size) {
  return CopyOut(ScanLogPathOfThisScan(), path, size) ? 1 : 0;
}

QX40API uint8_t QX40CALL qx40_take_scans(double* values, uint32_t count, uint32_t* scansTaken,
                                         uint32_t* scansLeft, uint8_t* scanRunning, uint64_t* firstRecord) {
  if (!values || !scansTaken || !scansLeft || !scanRunning || !firstRecord) return 0;
  return TakeNumberedScans(values, count, scansTaken, scansLeft, scanRunning, firstRecord) ? 1 : 0;
}

QX40API uint8_t QX40CALL qx40_set_scan_count_limit(uint32_t scans) {
  SetScanCountLimit(scans);
  return 1;
}

QX40API uint8_t QX40CALL qx40_get_scan_count_limit(uint32_t* scans) {
  if (!scans) return 0;
  *scans = NextScanCountLimit();
  return 1;
}

QX40API uint8_t QX40CALL qx40_signed_on() { return fDevSignedOn ? 1 : 0; }

QX40API uint8_t QX40CALL qx40_set_files_directory(const char* directory) {
  return SetFilesDirectory(directory) ? 1 : 0;
}

QX40API uint8_t QX40CALL qx40_get_files_directory(char* directory, uint32_t size) {
  return CopyOut(FilesDirectory(), directory, size) ? 1 : 0;
}

QX40API uint8_t QX40CALL qx40_get_port_path(uint8_t port, char* path, uint32_t size) {
  if (port >= kPortSlots) return 0;
  return CopyOut(PortDevicePath(port), path, size) ? 1 : 0;
}

QX40API uint8_t QX40CALL qx40_check_port(uint8_t port, char* why, uint32_t size) {
  std::string reason;
  if (port >= kPortSlots) {
    CopyCut("no such port number", why, size);
    return 0;
  }
  if (PortCanBeOpened(port, &reason)) {
    CopyCut("", why, size);
    return 1;
  }
  CopyCut(reason, why, size);
  return 0;
}

QX40API uint8_t QX40CALL qx40_get_ring_capacity(uint32_t* slots, uint32_t* scans) {
  // The setup is read, so the built-in one is taken first when pending.
  if (!slots || !scans || !EnsureSetupLoaded()) return 0;
  *slots = kRingSlots;
  *scans = RingCapacityOfSetup();
  return 1;
}

}  // extern "C"
