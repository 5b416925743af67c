// Three-byte command frames and the module's command set.
#pragma once

#include <cstdint>

bool SendCommand(int32_t code, int32_t operand);
bool SelectChannel();
bool SendDigout(int32_t value);
bool ReadDigin();
bool ReadConversion();
bool CalibrateOffset();
bool CalibrateFullScale();
bool ReadVersion();
bool SendSleep();
bool WriteTimerRegisters();
bool WriteRegisterControl(int n, int32_t value);
bool WriteRegisterWord(int n, int32_t value);

// Sends a calibration command and waits for its `wordCnt` + 1 reply bytes;
// shared by the polled calibrations and the system calibration.
bool ExchangeCalibration(int32_t code, int32_t operand, int32_t timeout);

// The polled channel as one byte: main channel x16 + sub-channel.
int32_t SelectCode();

constexpr int32_t kCmdSelectChannel = 1;
constexpr int32_t kCmdDigout = 2;
constexpr int32_t kCmdAveraging = 4;
constexpr int32_t kCmdTimerData = 7;
constexpr int32_t kCmdReadDigin = 128;
constexpr int32_t kCmdReadConversion = 129;
constexpr int32_t kCmdCalibrateOffset = 130;
constexpr int32_t kCmdCalibrateFullScale = 131;
constexpr int32_t kCmdModeRegisters = 132;
constexpr int32_t kCmdReadVersion = 134;
constexpr int32_t kCmdSleep = 136;
constexpr int32_t kCmdMultiScan = 137;
constexpr int32_t kCmdEndScan = 138;
constexpr int32_t kCmdSingleScan = 139;
constexpr int32_t kCmdFullScaleScan = 140;
