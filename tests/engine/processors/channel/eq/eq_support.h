// Equaliser test helpers: making either form by factory, impulse responses
// and the magnitude of a designed band.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/foundations/filters/eq_band.h"
#include "engine/processors/processor.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {

enum class EqForm { Minimum, Linear };

std::unique_ptr<dsp::Processor> makeEq(EqForm form, std::initializer_list<Param> params,
                                       int maxFrames = 512, double rate = 48000.0);

// Both channels of x, run in blocks; returns the two outputs.
Channels runEq(dsp::Processor& p, const std::vector<double>& x, int blockSize = 128);

std::vector<double> impulse(int frames, int at = 0);

// |H| at frequency of the sections (5 doubles each).
double sectionsMagnitude(const double* sections, int count, double frequency, double rate);

// |DFT| of x at frequency (x taken from sample 0, unscaled).
double dftMagnitude(const std::vector<double>& x, double frequency, double rate);

double db(double x);

}  // namespace zent::test
