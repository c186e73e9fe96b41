/*
 * Marks unvoiced frames as sibilant or breath and joins equal neighbours into regions of samples.
 * A first pass stores the loudest voiced level of each block of about a second, which the breath
 * test then reads for the frame's own block and those beside it. The track must already hold its
 * voiced flags, rate and hop.
 */
#include "engine/analysis/pitch/unvoiced_regions.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

namespace {

enum Mark { kNone, kSibilant, kBreath };

double levelDb(float level) { return 20 * maths::log10(level + 1e-12); }

}  // namespace

std::vector<UnvoicedRegion> findUnvoiced(const PitchTrack& track) {
  const size_t n = std::min({track.voiced.size(), track.level.size(), track.brightness.size()});
  const double rate = track.rate;
  const double hop = track.hop;
  const double floor = maths::powEs(10, track.floorDb / 20);
  const double frames = esRound(rate / hop);
  const size_t block = frames >= 1 && frames < 1e15 ? static_cast<size_t>(frames) : 1;
  const size_t blocks = (n + block - 1) / block;
  std::vector<double> blockMax(blocks, -INFINITY);
  for (size_t k = 0; k < n; ++k)
    if (track.voiced[k] == 1) blockMax[k / block] = std::max(blockMax[k / block], levelDb(track.level[k]));

  std::vector<uint8_t> marks(n, kNone);
  for (size_t k = 0; k < n; ++k) {
    if (track.voiced[k] == 1 || !(track.level[k] >= floor)) continue;
    const double b = std::min(1.0, track.brightness[k] / 255.0);
    // Undoes the brightness formula to get a frequency. At 48000 Hz a stored 13 reads as about
    // 3480 Hz and 14 as about 3614, so 14 is the first sibilant value.
    if (maths::asin(std::sqrt(b)) * rate / M_PI >= 3500) {
      marks[k] = kSibilant;
      continue;
    }
    const size_t at = k / block;
    double ref = blockMax[at];
    if (at > 0) ref = std::max(ref, blockMax[at - 1]);
    if (at + 1 < blocks) ref = std::max(ref, blockMax[at + 1]);
    // With no voiced frame in reach ref stays at -INFINITY, and a frame above the floor counts as
    // breath.
    if (ref == -INFINITY || levelDb(track.level[k]) <= ref - 12) marks[k] = kBreath;
  }

  std::vector<UnvoicedRegion> regions;
  for (size_t a = 0; a < n;) {
    size_t z = a;
    while (z + 1 < n && marks[z + 1] == marks[a]) ++z;
    if (marks[a] != kNone) {
      // Clamping shortens a run that begins at frame 0: with a 240-sample hop at 48000 Hz, four
      // sibilant frames last 20 ms elsewhere but 17.5 ms there, and are dropped.
      const double start = std::max(0.0, esRound(static_cast<double>(a) * hop - hop / 2));
      const double end = esRound(static_cast<double>(z) * hop + hop / 2);
      const bool sibilant = marks[a] == kSibilant;
      if ((end - start) / rate >= (sibilant ? 0.02 : 0.12)) regions.push_back({start, end, sibilant});
    }
    a = z + 1;
  }
  return regions;
}

}  // namespace zent::engine::analysis
