#include "engine/jobs/analysis/lag_search.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::jobs {

namespace {

constexpr int64_t kMaxLag = 4096;

// Sum of a[j] * b[j] over j < n, in eight interleaved partial sums added in
// a fixed order; float products are exact in double.
double dot(const double* a, const double* b, int64_t n) {
  double acc[8] = {};
  int64_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (int u = 0; u < 8; ++u) acc[u] += a[j + u] * b[j + u];
  double sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; j < n; ++j) sum += a[j] * b[j];
  return sum;
}

}  // namespace

int64_t findLag(const std::vector<float>& master, const std::vector<float>& codec, int64_t start, int64_t length,
                const std::function<void(double)>& progress) {
  const int64_t masterLength = static_cast<int64_t>(master.size());
  const int64_t codecLength = static_cast<int64_t>(codec.size());
  // The master's window and the codec samples any lag can reach, widened
  // once; samples outside a channel stay 0.
  const int64_t span = std::max<int64_t>(length, 0);
  std::vector<double> m(span, 0.0);
  for (int64_t j = 0; j < span; ++j) {
    const int64_t i = start + j;
    if (i >= 0 && i < masterLength) m[j] = master[i];
  }
  std::vector<double> c(span + 2 * kMaxLag, 0.0);
  for (int64_t j = 0; j < span + 2 * kMaxLag; ++j) {
    const int64_t i = start - kMaxLag + j;
    if (i >= 0 && i < codecLength) c[j] = codec[i];
  }
  double best = -HUGE_VAL;
  int64_t bestLag = 0;
  for (int64_t L = -kMaxLag; L <= kMaxLag; ++L) {
    const double S = dot(c.data() + (L + kMaxLag), m.data(), span);
    if (S > best) {
      best = S;
      bestLag = L;
    }
    if (L % 256 == 0) progress(static_cast<double>(L + kMaxLag) / 8193);
  }
  return bestLag;
}

}  // namespace zent::engine::jobs
