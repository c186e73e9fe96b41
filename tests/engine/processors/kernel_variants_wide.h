// The processors' kernel variant rows of the forms a dispatched entry picks
// (kernel_variants_wide.cpp).
#pragma once

#include <vector>

#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

std::vector<VariantRow> wideVariantRows();

}  // namespace zent::dsp::variants
