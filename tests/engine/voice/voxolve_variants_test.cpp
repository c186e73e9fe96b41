// Voxolve's rows of the kernel variant table (tests/support/kernel_variants.h):
// the network's inner loop and the matrix rows built on it, the AVX2 form
// against the 4-float one. The values are the awkward ones too: a file's
// NaN reaches the network's inputs.
#include <vector>

#include "engine/foundations/maths/kernel_choice.h"
#include "engine/voice/voxolve_kernels.h"
#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

// Gives each input its own seed. With shapes up to 7 and parts up to 3, the last two terms stay at
// 920 or less, below 7919, so no two combinations of n, shape and part collide.
uint64_t seedOf(int n, int shape, int part) { return static_cast<uint64_t>(n) * 7919u + shape * 131u + part; }

using AddScaled = void (*)(float*, const float*, float, int);

// Runs one form of the kernel over seven factors and gathers the results. The inputs depend only
// on n, the layout and the shape, so two forms called alike get the same data and can be compared
// bit for bit.
Written runAddScaled(AddScaled kernel, int n, const Layout& layout) {
  Written written;
  const std::vector<double> scales = values(4, 2.0, layout, seedOf(n, 0, 1));
  int shape = 0;
  // The fixed factors catch shortcuts: zero times NaN is NaN, so skipping a zero factor would
  // show, and -0.0 can change the sign of a zero.
  for (const double value : {scales[0], scales[1], scales[2], scales[3], 0.0, -0.0, 1.0}) {
    const auto weights = placedValues<float>(n, layout.in, 1.0, layout, seedOf(n, ++shape, 2));
    // acc is read as well as written, so it is filled anew for each factor and no result feeds the
    // next run.
    auto acc = placedValues<float>(n, layout.out, 4.0, layout, seedOf(n, shape, 3));
    const Kept kept({&weights});
    {
      // The inner block ends modes before the checks, so that only the kernel runs under it.
      const Modes modes(layout.flushing);
      kernel(acc.data(), weights.data(), static_cast<float>(value), n);
    }
    kept.check({&acc});
    appendAnyNaN(written, acc);
  }
  return written;
}

using MatrixRows = void (*)(const float*, int, int, const float*, int, float*);

// n outputs wide, and n inputs long.
Written runMatrixRows(MatrixRows kernel, int n, const Layout& layout) {
  struct Shape {
    int rows, inputs, outputs;
  };
  Written written;
  int shape = 0;
  // n is the output count, then the input count, then both. Above 64 the last shape keeps 17
  // outputs, so its weights grow with n and not with its square: 1,700 for n = 100.
  for (const Shape s : {Shape{2, 7, n}, Shape{3, n, 9}, Shape{1, n, n > 64 ? 17 : n}}) {
    const size_t rows = static_cast<size_t>(s.rows);
    const auto x = placedValues<float>(rows * s.inputs, layout.in, 1.0, layout, seedOf(n, ++shape, 1));
    const auto weights =
        placedValues<float>(static_cast<size_t>(s.inputs) * s.outputs, layout.in, 1.0, layout, seedOf(n, shape, 2));
    Placed<float> y(rows * s.outputs, layout.out);
    const Kept kept({&x, &weights});
    {
      const Modes modes(layout.flushing);
      kernel(x.data(), s.rows, s.inputs, weights.data(), s.outputs, y.data());
    }
    kept.check({&y});
    appendAnyNaN(written, y);
  }
  return written;
}

// A new kernel needs a run function like the two above and a row here with the CPU feature its
// form requires.
std::vector<VariantRow> voxolveVariantRows() {
  using namespace engine::jobs::voxolve;
  return {
      {"addScaled", "avx2", kFeatureAvx2,
       [] { expectGenericBits<AddScaled>(addScaledGeneric, addScaledAvx2, runAddScaled); }},
      {"matrixRows", "avx2", kFeatureAvx2,
       [] { expectGenericBits<MatrixRows>(matrixRowsGeneric, matrixRowsAvx2, runMatrixRows); }},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Voxolve, KernelVariant, ::testing::ValuesIn(voxolveVariantRows()), variantRowName);

}  // namespace zent::dsp::variants
