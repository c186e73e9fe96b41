// The table of kernel variants: every wider or fused form of a loop, in any
// room, against its portable form, on arrays placed off the vectors'
// alignment with guard bytes around them. Each room's test binary that has
// such loops links this (zent_kernel_variants) and instantiates the one
// parameterised test, KernelVariant.GivesThePortableBits, over its rows:
//
//   INSTANTIATE_TEST_SUITE_P(Mix, KernelVariant, ::testing::ValuesIn(mixVariantRows()), variantRowName);
//
// A row names the loop and its form, the features the form needs (a
// processor without them skips the row) and a check, which is mostly
// expectGenericBits over a run function: the run places the loop's inputs
// and outputs by the layout, runs the given form, checks with Kept that the
// inputs stayed and the outputs kept their guards, and returns what it
// wrote. A form the kernel choice picks inside a dispatched entry is run
// under a KernelChoice.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "engine/foundations/maths/kernel_choice.h"
#include "tests/support/bit_hash.h"

namespace zent::dsp::variants {

using Bytes = std::vector<unsigned char>;
// What a run wrote: a hash of each output's bytes, in the order written.
using Written = std::vector<uint64_t>;

// How one run places its arrays and what it feeds them.
struct Layout {
  int in;               // every input starts this many elements past a 64-byte boundary
  int out;              // and every output this many
  bool flushing;        // flush-to-zero and denormals-are-zero on
  bool awkward;         // NaN (with payloads), infinities, subnormals, zeros and huge values among the inputs
  bool finite = false;  // with awkward: only the finite ones (subnormals, zeros, huge values)
};

std::string describe(const Layout& layout);

// The layout for a loop whose callers never pass NaN or infinities.
inline Layout finiteOnly(Layout layout) {
  layout.finite = true;
  return layout;
}

// The sizes every kernel that takes any size runs: 0 to 64 and 4095.
const std::vector<int>& kernelSizes();

// count elements of T starting `offset` elements past a 64-byte boundary,
// with guard bytes before and after. Every byte, the elements' included,
// starts as the guard pattern, so an output a kernel leaves unwritten shows.
class Placement {
 public:
  Placement(size_t count, size_t size, int offset);
  // Every byte of the storage, guards included.
  const Bytes& all() const { return storage_; }
  // Whether the guards still hold the pattern.
  bool guarded() const;
  friend void append(Written& written, const Placement& output);

 protected:
  unsigned char* begin() { return storage_.data() + begin_; }
  const unsigned char* begin() const { return storage_.data() + begin_; }

 private:
  size_t length_;
  size_t begin_;
  Bytes storage_;
};

template <typename T>
class Placed : public Placement {
 public:
  Placed(size_t count, int offset) : Placement(count, sizeof(T), offset), count_(count) {}
  T* data() { return reinterpret_cast<T*>(begin()); }
  const T* data() const { return reinterpret_cast<const T*>(begin()); }
  T& operator[](size_t i) { return data()[i]; }
  size_t size() const { return count_; }

 private:
  size_t count_;
};

// Values uniform in [-range, range] (in (0, range] when positive), and
// where the layout asks, about one in eight an awkward value instead.
class Values {
 public:
  Values(double range, const Layout& layout, uint64_t seed, bool positive = false);
  double next();
  // The next count values into out, rounded to float for floats.
  void fill(double* out, size_t count);
  void fill(float* out, size_t count);

 private:
  double range_;
  bool awkward_;
  bool finite_;
  bool positive_;
  uint64_t state_;
};

std::vector<double> values(size_t count, double range, const Layout& layout, uint64_t seed, bool positive = false);

template <typename T>
Placed<T> placedValues(size_t count, int offset, double range, const Layout& layout, uint64_t seed,
                       bool positive = false) {
  Placed<T> placed(count, offset);
  Values(range, layout, seed, positive).fill(placed.data(), count);
  return placed;
}

// Flush-to-zero and denormals-are-zero on while it lives, when asked.
class Modes {
 public:
  explicit Modes(bool flushing);
  ~Modes();
  Modes(const Modes&) = delete;
  Modes& operator=(const Modes&) = delete;

 private:
  unsigned saved_ = 0;
};

// Fails the test when any of `inputs` changed (their guards included) or any
// of `outputs` wrote past its guards.
class Kept {
 public:
  explicit Kept(std::initializer_list<const Placement*> inputs);
  void check(std::initializer_list<const Placement*> outputs) const;

 private:
  std::vector<const Placement*> inputs_;
  std::vector<Bytes> before_;  // each input's storage
};

// Adds an output to what a run wrote, bit for bit.
void append(Written& written, const Placement& output);
template <typename T>
void appendValue(Written& written, const T& value) {
  written.push_back(test::fnv1a(&value, sizeof value));
}

// The same with every NaN taken as one: for the kernels that add two
// values which may both be NaN. IEEE 754 leaves to the machine which of two
// NaNs an addition returns, and C++ lets the compiler swap its operands, so
// no form of such a kernel can promise a NaN's payload or sign; every other
// value stays exact.
uint64_t hashAnyNaN(const double* values, size_t count);
uint64_t hashAnyNaN(const float* values, size_t count);
template <typename T>
void appendAnyNaN(Written& written, T value) {
  written.push_back(hashAnyNaN(&value, 1));
}
template <typename T>
void appendAnyNaN(Written& written, const Placed<T>& output) {
  written.push_back(hashAnyNaN(output.data(), output.size()));
}

// Which output of two runs differs first, or "" when none does.
std::string difference(const Written& want, const Written& got);

// The layouts every size runs in.
inline constexpr Layout kLayouts[] = {
    {0, 0, false, false},
    {1, 3, false, true},
    {3, 1, true, false},
    {7, 5, true, true},
};

// The layouts of a loop that takes arrays the test cannot place (the
// containers of its caller's own records): flush-to-zero off and on.
inline constexpr Layout kUnplacedLayouts[] = {
    {0, 0, false, false},
    {0, 0, true, false},
};

// For every size and layout, run(generic, n, layout) and run(variant, n,
// layout) write the same outputs.
template <typename Kernel, typename Run>
void expectGenericBits(Kernel generic, Kernel variant, const Run& run, const std::vector<int>& sizes = kernelSizes(),
                       std::span<const Layout> layouts = kLayouts) {
  for (const int n : sizes) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE("size " + std::to_string(n) + ", " + describe(layout));
      const Written want = run(generic, n, layout);
      const Written got = run(variant, n, layout);
      ASSERT_EQ(difference(want, got), "");
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// One variant of one dispatched kernel: what it needs of the processor and
// the check that runs it against the portable variant.
struct VariantRow {
  const char* kernel;
  const char* variant;
  unsigned needs;  // KernelFeature bits
  void (*check)();
};

void PrintTo(const VariantRow& row, std::ostream* os);

// The parameterised test each binary instantiates over its rows, and the
// name of a row's case: the loop and the form ("firSymmetric_avx2").
class KernelVariant : public ::testing::TestWithParam<VariantRow> {};
std::string variantRowName(const ::testing::TestParamInfo<VariantRow>& info);

// The rows of several families, in order.
std::vector<VariantRow> joinRows(std::initializer_list<std::vector<VariantRow> (*)()> families);

// ZENT_ENGINE_KERNELS set to one value and the choice made again while it
// lives; the variable and the choice as they were afterwards. For the forms
// a dispatched entry picks each time it runs ("generic", "avx2", "avx512").
class KernelChoice {
 public:
  explicit KernelChoice(const char* value);
  ~KernelChoice();
  KernelChoice(const KernelChoice&) = delete;
  KernelChoice& operator=(const KernelChoice&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

}  // namespace zent::dsp::variants
