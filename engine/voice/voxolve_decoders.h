// The Voxolve decoders over the frames of a segment. The ERB decoder turns
// the embedding C (512 per frame) and the encoder's skip maps into 32 band
// gains per frame in [0, 1]; the DF decoder turns C and the DF map c0 (with
// up to four c0 rows of the previous segment) into 96 bins x 5 complex
// deep-filter taps per frame (960 floats). Each carries its two GRU states
// from segment to segment. The two may run at once on different threads
// sharing one pool; each writes only its own outputs and states.
#pragma once

#include <vector>

#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"

namespace zent::engine::jobs::voxolve {

inline constexpr int kDfValues = 960;  // per frame: bin b, tap k at b * 10 + 2k (re), + 1 (im)

struct GruStates {
  std::vector<float> first = std::vector<float>(256, 0.0f);
  std::vector<float> second = std::vector<float>(256, 0.0f);
};

// Up stage k of the ERB decoder on y (bins x 64): the depthwise filter along
// the bins into z (k 0 keeps the bins, padding 1; k 1 and 2 double them, a
// transposed filter of stride 2 and padding 1), the pointwise step, norm and
// ReLU into s. Returns the bins of z and s.
int upStage(const VoxolveModel& model, int k, const float* y, int bins, float* z, float* s);

// gains: n x 32, written.
void erbDecoder(const VoxolveModel& model, int n, const std::vector<float>& C, const std::vector<float>& e3,
                const std::vector<float>& e2, const std::vector<float>& e1, const std::vector<float>& e0,
                std::vector<float>& gains, GruStates& states, const Pool& pool);

// coefficients: n x 960, written. first is the segment's first frame;
// history holds up to four earlier c0 rows, oldest first (6144 floats each).
void dfDecoder(const VoxolveModel& model, int n, int first, const std::vector<float>& C,
               const std::vector<float>& c0, const std::vector<float>& history, std::vector<float>& coefficients,
               GruStates& states, const Pool& pool);

}  // namespace zent::engine::jobs::voxolve
