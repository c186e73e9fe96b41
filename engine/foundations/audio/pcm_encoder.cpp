#include "engine/foundations/audio/pcm_encoder.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine {

namespace {

constexpr double kShaping48000[] = {
    -2.3724884121900187, 2.575636564724154,    -1.0978208159008787, -0.49948044314153167,
    0.854826668410463,   -0.07708302580775883, -0.4512715379471157, 0.28754179105197625,
    0.15561025103917375, -0.26292440032648173, 0.1235992110657533,  -0.004292346553228807,
};
constexpr double kShaping44100[] = {
    -2.2709507919626573, 2.576805115182283,    -1.405463759001311,   -0.09152435909746702,
    0.8206218753792937,  -0.41715639342654304, -0.17336300687574654, 0.38407131415338186,
    -0.1335315291546207, -0.0949310426213409,  0.12326677722343554,  -0.032283763049546214,
};
constexpr double kShapingOther[] = {-1.5, 0.8};

constexpr double kErrorLimit = 4.0;

}  // namespace

std::vector<double> noiseShapingCoefficients(int32_t rate) {
  if (rate == 48000) return {std::begin(kShaping48000), std::end(kShaping48000)};
  if (rate == 44100) return {std::begin(kShaping44100), std::end(kShaping44100)};
  if (rate >= 80000) {
    // Zeros of the noise spectrum at 4 kHz and 14 kHz (2 pi f radians per second).
    const double a = -2.0 * zent::maths::cos(25132.741228718343 / rate);
    const double c2 = -2.0 * zent::maths::cos(87964.5943005142 / rate);
    return {a + c2, a * c2 + 2.0, a + c2, 1.0};
  }
  return {std::begin(kShapingOther), std::end(kShapingOther)};
}

IntegerEncoder::IntegerEncoder(int bits, int32_t dither, uint32_t seed, int32_t rate, size_t channels)
    : scale_(bits == 16 ? 32768.0 : 8388608.0),
      dither_(dither == kTriangularDither || dither == kShapedDither),
      generator_(seed) {
  if (dither == kShapedDither) {
    coefficients_ = noiseShapingCoefficients(rate);
    history_.assign(coefficients_.size() * channels, 0.0);
  }
}

void IntegerEncoder::shiftError(double* history, size_t taps, double error) {
  for (size_t j = taps - 1; j > 0; --j) history[j] = history[j - 1];
  history[0] = std::isnan(error) ? 0.0 : std::clamp(error, -kErrorLimit, kErrorLimit);
}

}  // namespace zent::engine
