// The one choice of kernel variants for the whole process.
//
// Every dispatched kernel asks here which of its variants to run: the FIR,
// half-band and correlation kernels (kernels.h), the vector maths
// (vector_maths.h), the fused multiply-add paths of the scalar tanh, asin and
// atan2, the rate converter's lanes, the FFT passes, the true-peak kernels,
// and the AVX2 loops of the processors, the mix and the job engines
// (kernelsAvx2(), runWide). Nothing else reads the processor's features or
// ZENT_ENGINE_KERNELS.
//
// selectKernels reads both once, before main. The kernels then use what the
// processor and operating system can run, less what the variable turns off:
//   unset, empty, "avx512" or any other value: everything usable
//   "avx2": AVX-512 off, so the widest code is the AVX2 form
//   "generic": everything off, so every kernel runs its portable code
// (the commands refuse a value kKernelsVariable does not take before they
// run). AVX-512 counts only on a processor that also has AVX2.
//
// Every variant gives the same bits as the portable one; the choice changes
// speed only. Reading the choice never allocates or locks.
#pragma once

namespace zent {
struct EnvironmentVariable;
}

namespace zent::dsp {

// Instruction-set extensions a kernel variant may need, as bits of a set.
enum KernelFeature : unsigned {
  kFeatureAvx2 = 1u << 0,     // 256-bit integer and double vectors
  kFeatureFma = 1u << 1,      // fused multiply-add
  kFeatureAvx512f = 1u << 2,  // 512-bit vectors
};

namespace detail {
// The features the kernels may use. Written only by selectKernels, before
// main; read-only afterwards, so reading it needs no lock.
extern unsigned usedKernelFeatures;
}  // namespace detail

// Marks the variant of a function compiled with fused multiply-add (for
// kFeatureFma; other architectures compile it plainly and never choose it).
#if defined(__x86_64__) || defined(__i386__)
#define ZENT_TARGET_FMA __attribute__((target("fma")))
#else
#define ZENT_TARGET_FMA
#endif

// Whether the dispatched kernels may use every feature of `features`.
inline bool kernelsUse(unsigned features) { return (detail::usedKernelFeatures & features) == features; }

// Whether the processor and operating system run code with every feature of
// `features`, whatever ZENT_ENGINE_KERNELS says: what a test may call
// directly.
bool processorHas(unsigned features);

// Whether the kernels that come in a portable and an AVX2 form run the AVX2
// one.
inline bool kernelsAvx2() { return kernelsUse(kFeatureAvx2); }

// "generic" or "avx2": the form of the kernels that come in those two.
const char* kernelsName();

// Reads the processor's features and ZENT_ENGINE_KERNELS and makes the
// choice; runs as the program's first static initialiser. Until then every
// kernel runs its portable code.
void selectKernels();

// ZENT_ENGINE_KERNELS as the commands that run kernels check it: "generic",
// and on x86 builds "avx2" and "avx512" (the widest usable, as unset).
extern const EnvironmentVariable kKernelsVariable;

}  // namespace zent::dsp
