// The 16-tap Kaiser-windowed fractional-delay table of the main pitch
// corrector's resampler path, shared by every processor: built once on first
// use (concurrent first calls wait for that one build), never freed, only
// read afterwards.
#pragma once

#include <array>

namespace zent::tune::main {

// Row i (fraction i/128 of a sample, i = 0..128), tap j weighing the sample
// at offset j - 7: sinc(x) times the Kaiser window I0(8 sqrt(1 - (x/8)^2)) /
// I0(8) at x = (j - 7) - i/128, each row divided by its sum (unit gain at
// DC); rows 0 and 128 are the unit impulses at taps 7 and 8.
using KaiserTable = std::array<std::array<double, 16>, 129>;

const KaiserTable& kaiserSincTable();

}  // namespace zent::tune::main
