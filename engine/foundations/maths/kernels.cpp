#include "engine/foundations/maths/kernels.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shared/environment/environment.h"

namespace zent::dsp {

namespace {

using FirKernel = void (*)(const double*, int, const double*, int, double*);
using UpKernel = void (*)(const double*, int, const double*, int, double*, double*);
using DownKernel = void (*)(const double*, int, const double*, int, const double*, int, const double*, double*,
                            double*);
using CorrelateKernel = void (*)(const float*, const float*, int, int, double*);

FirKernel selectedFir = firSymmetricGeneric;
UpKernel selectedUp = halfbandUpGeneric;
DownKernel selectedDown = halfbandDownGeneric;
CorrelateKernel selectedCorrelate = correlateGeneric;
const char* selectedName = "generic";
const char* widestName = "generic";

// 0: neither, 1: AVX2, 2: AVX2 and AVX-512F. The compiler's checks cover both
// the processor flags and the operating system's saving of the wider
// register state.
int widestUsable() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return 0;
  return __builtin_cpu_supports("avx512f") ? 2 : 1;
#else
  return 0;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
constexpr std::string_view kChoices[] = {"generic", "avx2", "avx512"};
constexpr const char* kChoicesText = "generic, avx2 or avx512";
#else
constexpr std::string_view kChoices[] = {"generic"};
constexpr const char* kChoicesText = "generic";
#endif

bool isKernelChoice(std::string_view value) {
  for (const std::string_view choice : kChoices)
    if (value == choice) return true;
  return false;
}

// Runs before every other static initialiser of the program.
__attribute__((constructor(101))) void selectAtStart() { selectKernels(); }

}  // namespace

void selectKernels() {
  selectedFir = firSymmetricGeneric;
  selectedUp = halfbandUpGeneric;
  selectedDown = halfbandDownGeneric;
  selectedCorrelate = correlateGeneric;
  selectedName = "generic";
  widestName = "generic";
  const char* forced = std::getenv("ZENT_ENGINE_KERNELS");
  if (forced && std::strcmp(forced, "generic") == 0) return;
  const int widest = widestUsable();
  if (widest >= 1) {
    selectedFir = firSymmetricAvx2;
    selectedUp = halfbandUpAvx2;
    selectedDown = halfbandDownAvx2;
    selectedCorrelate = correlateAvx2;
    selectedName = "avx2";
    widestName = "avx2";
    if (widest == 2 && !(forced && std::strcmp(forced, "avx2") == 0)) widestName = "avx512";
  }
}

void firSymmetric(const double* h, int taps, const double* x, int n, double* out) {
  selectedFir(h, taps, x, n, out);
}

void halfbandUp(const double* h, int taps, const double* x, int n, double* y, double* scratch) {
  selectedUp(h, taps, x, n, y, scratch);
}

void halfbandDown(const double* h, int taps, const double* x, int n, const double* head, int split,
                  const double* tail, double* y, double* scratch) {
  selectedDown(h, taps, x, n, head, split, tail, y, scratch);
}

bool halfbandUpTwice(const double* hA, int tapsA, const double* x, const double* hB, int tapsB, double* historyB,
                     int n, double* y) {
  return selectedUp == halfbandUpAvx2 && halfbandUpTwiceAvx2(hA, tapsA, x, hB, tapsB, historyB, n, y);
}

bool halfbandUpTwiceBoth(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                         double* const historyB[2], int n, const double* scale, const double* then, double* y) {
  return selectedUp == halfbandUpAvx2 && halfbandUpTwiceBothAvx2(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y);
}

bool halfbandDownTwiceTakes(int tapsB, int tapsA, int n) {
  return selectedDown == halfbandDownAvx2 && halfbandDownTwiceFits(tapsB, tapsA, n);
}

bool halfbandDownTwice(const HalfbandDownState& b, const HalfbandDownState& a, double& carry, double* filtered,
                       double* delayed, int n, double* y) {
  return selectedDown == halfbandDownAvx2 && halfbandDownTwiceAvx2(b, a, carry, filtered, delayed, n, y);
}

void correlate(const float* x, const float* h, int taps, int n, double* out) {
  selectedCorrelate(x, h, taps, n, out);
}

const EnvironmentVariable kKernelsVariable{"ZENT_ENGINE_KERNELS", kChoicesText, isKernelChoice};

const char* kernelsName() { return selectedName; }

bool kernelsAvx2() { return selectedUp == halfbandUpAvx2; }

const char* widestKernelsName() { return widestName; }

}  // namespace zent::dsp
