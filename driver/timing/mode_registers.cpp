#include "timing/mode_registers.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/device.h"
#include "timing/truncate.h"

namespace {

constexpr double kRateClock = 19531.25;  // Hz
constexpr float kRateCap = 1027.0f;
constexpr uint32_t kDivisorMask = 0x7FF;  // 11 bits over modeRegLo and modeRegMid
constexpr int16_t kUnipolarBit = 0x10;
constexpr int16_t kWideWordBit = 0x80;

// The divisor source: the truncated quotient, or -2^31 (low bits all 0)
// where there is none; a negative source is taken in two's complement.
uint32_t DivisorSource(float rate) {
  double q = kRateClock / rate;
  // A stored rate is single precision: 19531.25 / d read back can fall a
  // hair below d, which truncation would make d - 1, so that every sign-on
  // lowered the divisor again. A quotient within single precision of a
  // whole number is that number.
  const double nearest = std::round(q);
  if (std::fabs(q - nearest) <= std::fabs(q) * 1e-6) q = nearest;
  if (rate == 0 || !std::isfinite(q) || q >= 2147483648.0 || q < -2147483648.0)
    return static_cast<uint32_t>(std::numeric_limits<int32_t>::min());
  return static_cast<uint32_t>(static_cast<int32_t>(q));
}

float RateOfDivisor(uint32_t divisor) {
  if (divisor == 0) return kRateCap;
  const double r = kRateClock / divisor;
  return r > kRateCap ? kRateCap : static_cast<float>(r);
}

}  // namespace

int32_t ReplyTimeoutNow() {
  return Truncate(2 * (1000 * (QX40.average / static_cast<double>(QX40.rate) + 0.1 * QX40.baud + 2)));
}

float AchievableRate(float requested) { return RateOfDivisor(DivisorSource(requested) & kDivisorMask); }

void ComputeRateRegisters() {
  const uint32_t source = DivisorSource(QX40.rate);
  QX40.modeRegMid = static_cast<int16_t>((source >> 8) & 0x07);
  QX40.modeRegLo = static_cast<int16_t>(source & 0xFF);
  QX40.rate = RateOfDivisor(QX40.modeRegMid * 256 + QX40.modeRegLo);
  replyTimeout = ReplyTimeoutNow();
}

ModeRegisterBytes ModeRegistersOfSetup() {
  const uint32_t source = DivisorSource(QX40.rate);
  int16_t gainCode = 0;
  for (double g = QX40.gain; g > 1; g /= 2) ++gainCode;
  ModeRegisterBytes bytes{static_cast<int16_t>(source & 0xFF), static_cast<int16_t>((source >> 8) & 0x07),
                          static_cast<int16_t>(gainCode * 4 + QX40.standbyMode)};
  if (QX40.wordCnt == 3) bytes.mid |= kWideWordBit;
  if (QX40.biPolar == 0) bytes.mid |= kUnipolarBit;
  return bytes;
}

void ComputeModeRegisters() {
  const ModeRegisterBytes bytes = ModeRegistersOfSetup();
  ComputeRateRegisters();
  QX40.modeRegHi = bytes.hi;
  QX40.modeRegMid = bytes.mid;
}

int16_t AveragingExponent() {
  return static_cast<int16_t>(std::log(static_cast<double>(QX40.average)) / std::log(2.0));
}

bool ModeEchoMatches(const uint8_t echo[3]) {
  return (echo[0] & 0x1F) == (QX40.modeRegHi & 0x1F) && echo[1] == QX40.modeRegMid && echo[2] == QX40.modeRegLo;
}
