/*
 * Computes the voltage of a signal at a given moment, and the count that a converter of given
 * gain, width and range makes of a voltage.
 */
#include <cmath>

#include "qx40sim/simulator.h"

namespace qx40sim {

uint32_t countForVolts(double inputVolts, int gain, int bits, bool bipolar) {
  const double span = std::ldexp(1.0, bits);
  const double v = inputVolts * gain;
  const double fraction = bipolar ? (v + 5.0) / 10.0 : v / 5.0;
  const double count = std::nearbyint(fraction * span);
  if (!(count > 0.0)) return 0;  // also catches NaN
  // Full scale is one past the last count: bipolar at gain 1 and 16 bits, 0 V gives 32768, while 5
  // V gives 65536 and is cut to 65535.
  if (count >= span) return static_cast<uint32_t>(span - 1.0);
  return static_cast<uint32_t>(count);
}

Signal Signal::constant(double volts) { return {Kind::Constant, volts, 0.0, 0.0}; }
Signal Signal::ramp(double startVolts, double voltsPerSecond) {
  return {Kind::Ramp, startVolts, voltsPerSecond, 0.0};
}
Signal Signal::sine(double amplitude, double hz, double offset) {
  return {Kind::Sine, amplitude, hz, offset};
}

double Signal::voltsAt(double seconds) const {
  switch (kind) {
    case Kind::Constant: return a;
    case Kind::Ramp: return a + b * seconds;
    case Kind::Sine: return c + a * std::sin(2.0 * M_PI * b * seconds);
  }
  return 0.0;
}

}  // namespace qx40sim
