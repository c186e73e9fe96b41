// The compressor's anti-aliased tanh shaper four values a register with AVX2
// and FMA, over the interleaved 4x samples of both channels as
// comp_character_pair.cpp lays them out: each value goes through exactly the
// operations of CompCharacter::shapeInOrder in the same order, the tanh the
// facade's correctly rounded one (the vector facade's kernel, as tanhBlock
// gives it). Only call where kernelsUse(kFeatureAvx2 | kFeatureFma). No
// allocation.
#pragma once

namespace zent::dsp {

// y[i] = t = tanh(arg[i]) / drive and, with even, qv = drive drive t t / 24,
// h += (qv - h) alpha from sample to sample and y[i] = qv - h + t, for the
// 2 count interleaved values (count a multiple of 4); drive holds the ring
// value pair of each input sample (its channel 0 and 1 values) and one more,
// h both channels' memories (in and out).
void tanhShaperAvx2(const double* arg, const double* drive, int count, bool even, double alpha, double* h, double* y);

}  // namespace zent::dsp
