// The foundations' rows of the kernel variant table (tests/support/kernel_variants.h).
#pragma once

#include <vector>

#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

std::vector<VariantRow> filterVariantRows();       // FIR, half-band ends and stages, correlation
std::vector<VariantRow> mathsVariantRows();        // vector maths, the scalar fma forms
std::vector<VariantRow> laneFftPeakVariantRows();  // the converter's lanes, the FFT, the true-peak kernels
std::vector<VariantRow> wideVariantRows();         // the loops runWide compiles twice: the fine true-peak meter's

}  // namespace zent::dsp::variants
