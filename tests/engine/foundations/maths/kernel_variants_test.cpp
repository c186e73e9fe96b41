// Every variant of every dispatched kernel of the foundations against its
// portable variant (tests/support/kernel_variants.h holds the checks).
#include "tests/engine/foundations/maths/kernel_variants.h"

namespace zent::dsp::variants {

INSTANTIATE_TEST_SUITE_P(Dispatched, KernelVariant,
                         ::testing::ValuesIn(joinRows({filterVariantRows, mathsVariantRows, laneFftPeakVariantRows,
                                                       wideVariantRows})),
                         variantRowName);

}  // namespace zent::dsp::variants
