// The convolutive factorisation of the band magnitudes V (F x K) into eight
// templates W (8 x J x K) and their activations H (8 x F): 40 multiplicative
// updates for the generalised Kullback-Leibler divergence, each template
// update a blend with the prepared W0 whose share falls from 0.927 to 0.
// Every sum is formed by one thread in a fixed order, so T changes nothing.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

struct KitFactorisation {
  const std::vector<float>* v = nullptr;
  size_t frames = 0;  // F
  size_t bands = 0;   // K
  size_t slots = 0;   // J
  std::vector<double>* w = nullptr;
  const std::vector<double>* w0 = nullptr;
  std::vector<double>* h = nullptr;
  std::vector<float> r;       // F x K
  std::vector<double> next;   // H', 8 x F
  std::vector<double> y;      // 8 x J x K
  std::vector<double> x;      // 8 x J
  std::vector<double> lanes;  // W as [m][b][t], for the activation update
  double sigma[8] = {};
};

// R for frames [from, to).
void kitModelRatio(KitFactorisation& f, size_t from, size_t to);
// H' for frames [from, to) of every template.
void updateKitActivations(KitFactorisation& f, size_t from, size_t to);
// Y and X of templates [from, to).
void accumulateKitTemplates(KitFactorisation& f, size_t from, size_t to);

// Iterations 1 .. last of the 40 (the split runs all 40); progress
// 0.1 + i x 0.7000000000000001 / 40 after each.
void factoriseKit(const std::vector<float>& v, size_t frames, size_t bands, size_t slots, std::vector<double>& w,
                  const std::vector<double>& w0, std::vector<double>& h, unsigned threads, const Job& job,
                  int last = 40);

}  // namespace zent::engine::jobs
