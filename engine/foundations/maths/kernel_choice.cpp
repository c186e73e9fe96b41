#include "engine/foundations/maths/kernel_choice.h"

#include <string_view>

#include "shared/environment/environment.h"

namespace zent::dsp {

unsigned detail::usedKernelFeatures = 0;

namespace {

// What the processor has; written with the choice.
unsigned processorFeatures = 0;

// The compiler's checks cover both the processor flags and the operating
// system's saving of the wider register state.
unsigned detectFeatures() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  unsigned features = 0;
  if (__builtin_cpu_supports("avx2")) features |= kFeatureAvx2;
  if (__builtin_cpu_supports("fma")) features |= kFeatureFma;
  if (__builtin_cpu_supports("avx512f")) features |= kFeatureAvx512f;
  return features;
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

const EnvironmentVariable kKernelsVariable{"ZENT_ENGINE_KERNELS", kChoicesText, isKernelChoice};

void selectKernels() {
  processorFeatures = detectFeatures();
  unsigned used = processorFeatures;
  // AVX-512 kernels are the step above the AVX2 ones.
  if (!(used & kFeatureAvx2)) used &= ~unsigned{kFeatureAvx512f};
  const char* value = environmentValue(kKernelsVariable);
  const std::string_view forced = value != nullptr ? value : "";
  if (forced == "generic") used = 0;
  if (forced == "avx2") used &= ~unsigned{kFeatureAvx512f};
  detail::usedKernelFeatures = used;
}

bool processorHas(unsigned features) { return (processorFeatures & features) == features; }

const char* kernelsName() { return kernelsAvx2() ? "avx2" : "generic"; }

}  // namespace zent::dsp
