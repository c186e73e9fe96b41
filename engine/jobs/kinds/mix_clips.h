// The clip mix: clips of the job's inputs, each played from an origin at a
// speed with a gain and shaped fades, folded as a mono track plays its
// source, summed into a stereo mix between a start and an end time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

// One clip as read from the eleven clip arrays. Times in seconds.
struct MixClip {
  uint64_t source = 0;       // input index
  double origin = 0;         // source time at the clip's start
  double speed = 1;          // source seconds per mix second
  double start = 0;          // mix time of the clip's start
  double duration = 0;       // clip length in mix time
  double gain = 0;           // dB; -60 or below is silence
  double fadeIn = 0;         // seconds; 0 or below: none
  double fadeOut = 0;
  int32_t fadeInShape = 0;   // 1 sine, 2 cosine S, 3 square, 4 inverse square, 0 linear
  int32_t fadeOutShape = 0;
  int32_t fold = 0;          // 0 as is, 1 mono mix, 2 first channel, 3 second channel
};

// Reads and checks the clip arrays ("source", "origin", "speed", "start",
// "duration", "gain", "fadeIn", "fadeOut", "fadeInShape", "fadeOutShape",
// "fold"). Sentences, in the order of the checks:
//   "the mix has no " NAME " for its clips"
//   "the mix's clip arrays are not of one length"
//   "a clip's " NAME " is not a number"
//   "a clip's source is not one of the mix's inputs"   (input 0 is no source with base)
//   "a clip's fold is not one a mono track plays"
//   "a clip's speed is more than the mix can play"     (|read step| above 20000)
bool readMixClips(const Job& job, bool base, std::vector<MixClip>& clips, std::string& error);

// The source as a mono track plays it (sums in double, stored as float).
// Fewer than two channels are returned unchanged, as is fold 0.
std::vector<std::vector<float>> foldClipSource(const std::vector<std::vector<float>>& channels, int32_t fold);

}  // namespace zent::engine::jobs
