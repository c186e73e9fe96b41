// The proof of a lossy file: decoded by the engine's own reader from its
// bytes in memory, it must come back at the source's rate, at exactly its
// length and aligned to the frame. The same window search finds the AAC
// encoder's priming (aac_delivery.cpp).
//
// Failure sentences (W is "MP3" or "AAC"):
//   "the W file read back at R Hz, not S Hz"
//   "the W file read back N frames long, not M frames"
//   "the W file read back N frames late" / "... early"
// Any thread; calls share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"
#include "engine/delivery/lossy.h"
#include "shared/audio/audio.h"

namespace zent::engine {

constexpr int64_t kAlignWindow = 16384;
constexpr int64_t kAlignStep = 4096;

// Same rate, each sample widened to double, channel mask 0.
void decodedToAudio(const decode::DecodedAudio& decoded, Audio& audio);

// The loudest window of the first `frames` samples: windows start every
// kAlignStep frames; the first is [0, min(frames, kAlignWindow)), later ones
// only while they fit whole. A later window must be strictly louder.
struct LoudestWindow {
  int64_t start = 0;
  double energy = -1.0;
  int64_t length = 0;     // min(frames - start, kAlignWindow)
  bool measured = false;  // length > 0 and mean square above 1e-6
};
LoudestWindow loudestWindow(const double* samples, int64_t frames);

// The lag in [-range, range] whose correlation of source over the window
// with decoded[k + lag] is largest (strictly; the most negative of equals).
int64_t bestLag(const double* source, const LoudestWindow& window, const double* decoded, int64_t decodedFrames,
                int64_t range);

// Rate, length and alignment (lags -64 to 64, channel 0) of a read-back.
bool checkLossyReadBack(const Audio& source, const Audio& decoded, const std::string& word, std::string& error);

// The after-report (its true peak by the fine meter, as every delivery's),
// overs, true peak and integrated loudness of a read-back.
void measureReadBack(const Audio& decoded, LossyFile& file);

}  // namespace zent::engine
