#include "engine/foundations/maths/kernels.h"

#include <cstdlib>
#include <cstring>

namespace zent::dsp {

namespace {

using FirKernel = void (*)(const double*, int, const double*, int, double*);
using CorrelateKernel = void (*)(const float*, const float*, int, int, double*);

FirKernel selectedFir = firSymmetricGeneric;
CorrelateKernel selectedCorrelate = correlateGeneric;
const char* selectedName = "generic";
const char* widestName = "generic";

bool avx2Usable() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The compiler's check covers both the processor flag and the operating
  // system's saving of the 256-bit register state.
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool avx512Usable() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// Runs before every other static initialiser of the program.
__attribute__((constructor(101))) void selectAtStart() { selectKernels(); }

}  // namespace

void selectKernels() {
  selectedFir = firSymmetricGeneric;
  selectedCorrelate = correlateGeneric;
  selectedName = "generic";
  widestName = "generic";
  const char* forced = std::getenv("ZENT_ENGINE_KERNELS");
  if (forced && std::strcmp(forced, "generic") == 0) return;
  if (avx2Usable()) {
    selectedFir = firSymmetricAvx2;
    selectedCorrelate = correlateAvx2;
    selectedName = "avx2";
    widestName = "avx2";
    if (avx512Usable() && !(forced && std::strcmp(forced, "avx2") == 0)) widestName = "avx512";
  }
}

void firSymmetric(const double* h, int taps, const double* x, int n, double* out) {
  selectedFir(h, taps, x, n, out);
}

void correlate(const float* x, const float* h, int taps, int n, double* out) {
  selectedCorrelate(x, h, taps, n, out);
}

const char* kernelsName() { return selectedName; }

const char* widestKernelsName() { return widestName; }

}  // namespace zent::dsp
