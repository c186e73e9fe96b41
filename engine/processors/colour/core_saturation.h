// A per-sample magnetic core: an implicit flux integrator through the curve
// u / (1 - u^2) (continued linearly beyond |u| = 0.985) with three play
// (backlash) states. Real-time safe.
#pragma once

namespace zent::dsp {

struct CoreState {
  double flux = 0;                          // integrated core state
  double play1 = 0, play2 = 0, play3 = 0;   // clamped to +-0.004, +-0.02, +-0.1
  double leak = 0;                          // restoring coefficient k
  double inputGain = 0, outputGain = 0;
  double fluxOffset = 0;                    // added to flux before the curve
  double reference = 0;                     // subtracted inside the restoring term
  double weight1 = 0, weight2 = 0, weight3 = 0;  // weights of the play states
};

// Runs n samples in place through the core; a flux below 1e-30 in magnitude
// is stored as 0 afterwards.
void coreSaturation(CoreState& s, double* samples, int n);

// What the core adds to a signal o driven by drive (at most 16): the core's
// output for o x drive minus its linear reference (the same input through a
// leaky integrator of leak (1 + weights) x leak, state *linear), divided
// back by the drive; 0 for a drive not above 1e-9.
double coreResidual(CoreState& s, double* linear, double o, double drive);

}  // namespace zent::dsp
