// Least-squares autoregressive interpolation of missing samples.
//
// A model of order 32, a[0] = 1, predicts each sample from the 32 before it;
// its error at t is e[t] = sum over k of a[k] x[t - k], samples outside the
// signal counting as 0. Missing samples are chosen to minimise the sum of the
// squared errors that involve them (banded normal equations, Cholesky with a
// 1e-10 relative diagonal load); known samples are never written.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine::jobs::vocal_fix {

constexpr int kArOrder = 32;

// sin^2(pi (i + 1) / (length + 1)) for i < length: rises from just above 0
// to 1 and falls back, never reaching 0.
std::vector<double> sineSquaredWindow(int64_t length);

// r[m] = sum over i from m to n - 1 of y[i] y[i - m], for m = 0 .. order.
void autocorrelation(const double* y, int64_t n, int order, double* r);

// Levinson-Durbin recursion: a[0..order] from the autocorrelation r[0..order]
// (a[0] = 1). False as soon as the prediction error falls to 0 or below; the
// coefficients not reached stay 0.
bool levinsonDurbin(const double* r, int order, double* a);

// The model of a gap from `context` samples on each side, each side weighted
// by sin^2(pi (i + 1) / (context + 1)) and their autocorrelations added.
// model: resized to 33 and overwritten. False when both sides are silent or
// the recursion fails; the gap should then be left alone.
bool fitGapModel(const std::vector<double>& x, int64_t gapStart, int64_t gapEnd, int64_t context,
                 std::vector<double>& model);

// Writes x[gapStart .. gapEnd) of the signal [first, last) from the model a.
void interpolateGap(double* first, double* last, int64_t gapStart, int64_t gapEnd, const double* a);

// The same solve for any ascending, distinct missing positions of x (length
// `length`); writes only those samples.
void solveMissingSamples(double* x, int64_t length, const double* a, const std::vector<int64_t>& positions);

}  // namespace zent::engine::jobs::vocal_fix
