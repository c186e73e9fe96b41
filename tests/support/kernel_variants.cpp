// The machinery of the kernel variant table (kernel_variants.h) and its one
// parameterised test: a row's form gives the bits of its portable form (the
// loops that add two values which may both be NaN: any NaN for a NaN, see
// appendAnyNaN) over sizes 0 to 64 and 4095, from starts off the vectors'
// alignment, with flush-to-zero off and on, with ordinary and awkward
// values; it writes nothing outside its outputs and nothing to its inputs. A
// form this processor cannot run is skipped, naming the features it lacks.
#include "tests/support/kernel_variants.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "engine/foundations/maths/kernel_choice.h"

namespace zent::dsp::variants {

namespace {

// Bytes of pattern kept on either side of a placement's data, so that a write past an end shows
// up.
constexpr size_t kGuardBytes = 64;
constexpr unsigned char kPattern = 0xA5;

constexpr double kAwkward[] = {
    std::bit_cast<double>(uint64_t{0x7ff8000000012345}),  // quiet NaN with a payload
    std::bit_cast<double>(uint64_t{0xfff4000000000001}),  // signalling NaN, negative
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    // the finite ones from here
    0.0,
    -0.0,
    0x1p-1074,
    -0x1.8p-1040,
    0x1p-1022,
    std::numeric_limits<double>::max(),
    -1e300,
    1e-300,
};

// Index of 0.0 in kAwkward. Finite draws start here, so non-finite entries must stay in front and
// this must follow their number.
constexpr size_t kFirstFinite = 4;

}  // namespace

std::string describe(const Layout& layout) {
  return "inputs at +" + std::to_string(layout.in) + ", outputs at +" + std::to_string(layout.out) +
         (layout.flushing ? ", flushing" : "") +
         (layout.awkward ? (layout.finite ? ", finite awkward values" : ", awkward values") : "");
}

const std::vector<int>& kernelSizes() {
  static const std::vector<int> sizes = [] {
    std::vector<int> v;
    for (int n = 0; n <= 64; ++n) v.push_back(n);
    v.push_back(4095);
    return v;
  }();
  return sizes;
}

// The 64 bytes beyond the two guards pay for the alignment step, which uses at most 63 of them.
// Ten floats at offset 3 take 64 + 64 + 12 + 40 + 64 = 244 bytes.
Placement::Placement(size_t count, size_t size, int offset)
    : length_(count * size), storage_(kGuardBytes + 64 + offset * size + count * size + kGuardBytes, kPattern) {
  const auto address = reinterpret_cast<uintptr_t>(storage_.data()) + kGuardBytes;
  // Rounds up to a 64-byte boundary, then steps offset elements off it. If address % 64 is 16, the
  // floats at offset 3 begin at 64 + 48 + 12 = 124.
  begin_ = kGuardBytes + (64 - address % 64) % 64 + offset * size;
}

// Checks everything around the data, alignment padding included, not just the 64 guard bytes.
bool Placement::guarded() const {
  const auto isPattern = [](unsigned char b) { return b == kPattern; };
  return std::all_of(storage_.begin(), storage_.begin() + begin_, isPattern) &&
         std::all_of(storage_.begin() + begin_ + length_, storage_.end(), isPattern);
}

Values::Values(double range, const Layout& layout, uint64_t seed, bool positive)
    : range_(range),
      awkward_(layout.awkward),
      finite_(layout.finite),
      positive_(positive),
      state_(seed * 0x9E3779B97F4A7C15u + 1) {}

double Values::next() {
  // A 64-bit linear congruential generator; its top bits are the random ones.
  state_ = state_ * 6364136223846793005u + 1442695040888963407u;
  // Three zero top bits come about once in eight draws. The index uses lower bits, 56 to 59: 13
  // picks entry 13 % 12 = 1, or 4 + 13 % 8 = 9 when only finite values are wanted. Awkward values
  // ignore the range and the positive setting.
  if (awkward_ && state_ >> 61 == 0) {
    const size_t first = finite_ ? kFirstFinite : 0;
    return kAwkward[first + (state_ >> 56 & 15) % (std::size(kAwkward) - first)];
  }
  // The top 53 bits give a unit in [0, 1). Positive values then lie in (0, range], never zero, and
  // the others in [-range, range): with range 2, a unit of 0.25 gives 1.5 or -1.0.
  const double unit = static_cast<double>(state_ >> 11) * 0x1p-53;
  return positive_ ? range_ * (1.0 - unit) : range_ * (2.0 * unit - 1.0);
}

void Values::fill(double* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = next();
}

void Values::fill(float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(next());
}

// The same arguments give the same values again, so two forms can be fed equal inputs.
std::vector<double> values(size_t count, double range, const Layout& layout, uint64_t seed, bool positive) {
  Values source(range, layout, seed, positive);
  std::vector<double> v(count);
  for (double& x : v) x = source.next();
  return v;
}

// Adds the flushing bits to this thread's control register and leaves the others, such as
// rounding, as found. Without flushing the register is left alone, not cleared.
Modes::Modes(bool flushing) {
#if defined(__x86_64__) || defined(__i386__)
  saved_ = _mm_getcsr();
  if (flushing) _mm_setcsr(saved_ | 0x8040u);
#else
  (void)flushing;
#endif
}

Modes::~Modes() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(saved_);
#endif
}

// Must be built before the kernel runs. It keeps pointers to the placements, which therefore have
// to outlive it.
Kept::Kept(std::initializer_list<const Placement*> inputs) : inputs_(inputs) {
  for (const Placement* input : inputs_) before_.push_back(input->all());
}

void Kept::check(std::initializer_list<const Placement*> outputs) const {
  for (size_t i = 0; i < inputs_.size(); ++i)
    EXPECT_TRUE(inputs_[i]->all() == before_[i]) << "input " << i << " changed";
  size_t i = 0;
  for (const Placement* output : outputs) EXPECT_TRUE(output->guarded()) << "output " << i++ << " wrote past its ends";
}

// Hashes only the data, not the padding, whose length depends on where the storage landed. The
// hash is over bytes, so 0.0 and -0.0 count as different.
void append(Written& written, const Placement& output) {
  written.push_back(test::fnv1a(output.storage_.data() + output.begin_, output.length_));
}

namespace {

template <typename T>
uint64_t hashTakingAnyNaN(const T* values, size_t count) {
  uint64_t hash = test::kFnvStart;
  for (size_t i = 0; i < count; ++i) {
    // Only a NaN differs from itself. Each one becomes the same quiet NaN before hashing, so
    // payload and sign drop out, while other values, signed zeros included, still count bit for
    // bit.
    const T value = values[i] != values[i] ? std::numeric_limits<T>::quiet_NaN() : values[i];
    hash = test::fnv1a(&value, sizeof value, hash);
  }
  return hash;
}

}  // namespace

uint64_t hashAnyNaN(const double* values, size_t count) { return hashTakingAnyNaN(values, count); }
uint64_t hashAnyNaN(const float* values, size_t count) { return hashTakingAnyNaN(values, count); }

// An empty string means equal. Otherwise it names the first difference, counting from zero.
std::string difference(const Written& want, const Written& got) {
  if (want.size() != got.size())
    return "wrote " + std::to_string(got.size()) + " outputs, not " + std::to_string(want.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i]) return "output " + std::to_string(i) + " of " + std::to_string(want.size()) + " differs";
  return "";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in VariantRow's namespace.
void PrintTo(const VariantRow& row, std::ostream* os) { *os << row.kernel << " " << row.variant; }

namespace {

std::string featureNames(unsigned features) {
  std::string names;
  for (const auto& [bit, name] : {std::pair{kFeatureAvx2, "AVX2"}, std::pair{kFeatureFma, "FMA"},
                                  std::pair{kFeatureAvx512f, "AVX-512F"}}) {
    // Keeps features that are both needed and missing: a row needing AVX2 and FMA on a processor
    // with only AVX2 gives "FMA".
    if (!(features & bit) || processorHas(bit)) continue;
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

TEST_P(KernelVariant, GivesThePortableBits) {
  const VariantRow& row = GetParam();
  // Has to come before check(), as running instructions the processor lacks would end the whole
  // test program.
  if (!processorHas(row.needs))
    GTEST_SKIP() << row.kernel << " " << row.variant << ": this processor has no " << featureNames(row.needs);
  row.check();
}

}  // namespace

// Joined with an underscore because GoogleTest accepts only letters, digits and underscores in
// parameter names; each pair must also be unique.
std::string variantRowName(const ::testing::TestParamInfo<VariantRow>& info) {
  return std::string(info.param.kernel) + "_" + info.param.variant;
}

std::vector<VariantRow> joinRows(std::initializer_list<std::vector<VariantRow> (*)()> families) {
  std::vector<VariantRow> rows;
  for (auto* family : families) {
    const std::vector<VariantRow> some = family();
    rows.insert(rows.end(), some.begin(), some.end());
  }
  return rows;
}

KernelChoice::KernelChoice(const char* value) {
  const char* old = std::getenv("ZENT_ENGINE_KERNELS");
  // Copied before setenv, which may invalidate the pointer getenv returned. hadOld_ tells an unset
  // variable from one set to nothing, so the destructor can restore either. Nested choices must
  // end in reverse order.
  if (old != nullptr) old_ = old;
  hadOld_ = old != nullptr;
  setenv("ZENT_ENGINE_KERNELS", value, 1);
  selectKernels();
}

KernelChoice::~KernelChoice() {
  if (hadOld_) {
    setenv("ZENT_ENGINE_KERNELS", old_.c_str(), 1);
  } else {
    unsetenv("ZENT_ENGINE_KERNELS");
  }
  selectKernels();
}

}  // namespace zent::dsp::variants
