// The mix's kernel variant row of a whole mix's block (kernel_variants_sends.cpp).
#pragma once

#include <vector>

#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

std::vector<VariantRow> sendsVariantRows();

}  // namespace zent::dsp::variants
