// The "stemvane-model" separation engine: one stretch of one or two channels
// at the job's rate in, one audio per stem out (same channels, same length).
// Works at 44100 Hz on 4096-point frames; the networks see the magnitudes of
// bins 0..1023 of both channels, 512 frames at a time, on worker threads.
// The direct path masks each segment with the squared network values right
// after its networks ran; the blended path overlaps segments, keeps every
// estimate as bfloat16, and refines the masks with multichannel Wiener
// passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/jobs/jobs.h"
#include "engine/separation/separator_network.h"

namespace zent::engine::jobs {

struct SeparatorSettings {
  int32_t overlapFrames = 0;
  int32_t wienerIterations = 0;
  double maskExponent = 2.0;
};

struct SeparatorKind {
  const char* name;
  int32_t overlapFrames;
  int32_t wienerIterations;
  double maskExponent;
  bool fiveStems;
};

// The three separators, in the order their names are compared.
extern const SeparatorKind kSeparators[3];

// What separateStems holds for `frames` samples of `channels` channels at
// `rate` with `networks` networks, besides its input and the networks, its
// result included, at the most.
double separationBytes(uint64_t frames, size_t channels, int32_t rate, size_t networks, int32_t stems,
                       const SeparatorSettings& settings);

// result[stem][channel][sample]. networks: 4 (or 6 with fiveStems); with
// freeNetworks 1 the blended path destroys them after their last segment.
// Progress (0..0.99) goes to job.progress from this and the worker threads,
// one call at a time. False with "Zent SRC cannot convert this audio's rate
// for Stemvane"; memory exhaustion and worker failures are thrown.
bool separateStems(const std::vector<std::vector<float>>& channels, int32_t rate,
                   std::vector<SeparatorNetwork>& networks, int32_t freeNetworks, int32_t stems, int32_t fiveStems,
                   const SeparatorSettings& settings, std::vector<std::vector<std::vector<float>>>& result,
                   const Job& job, std::string& error);

}  // namespace zent::engine::jobs
