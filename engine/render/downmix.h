// Fold-down gains from n channels to m (stereo, 5.1, or 7.1.4 to 7.1), in the
// channel order of the engine's beds: 5.1 L R C LFE Ls Rs; 7.1 L R C LFE Lss
// Rss Lrs Rrs; 7.1.4 the 7.1 order then Ltf Rtf Ltr Rtr.
//
// matrix[c * m + o] is the gain of input channel c into output o. False (with
// an all-zero matrix) when the layout cannot be folded: fewer inputs than
// outputs, or an output count other than 2 or 6 (8 only from 12, any count
// from itself). Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine {

bool downmixMatrix(int32_t n, int32_t m, std::vector<double>& matrix);

}  // namespace zent::engine
