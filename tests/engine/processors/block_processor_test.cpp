// The start and end shared by the processors on prepared buffers: silence
// before a usable prepare and beyond the prepared size, a block that runs
// reads the parameters once per change, a call with no frames reads them
// only where the class asks, outputs past the second are zeroed, and
// finishPrepare marks every parameter for a read.
#include "engine/processors/block_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr ParameterSpec kRows[] = {{"gain", 1.0, 1.0, ParameterKind::Continuous, 0.0, 4.0}};

// Writes the gain read at the last re-read; reads on empty calls when asked.
class Probe final : public BlockProcessor {
 public:
  explicit Probe(bool readWhenEmpty) : BlockProcessor(kRows), readWhenEmpty(readWhenEmpty) {}
  void prepare(int maxFrames, double) override { finishPrepare(maxFrames); }
  void process(const InputBus*, int, double* const* outputs, int outputChannels, int frames) override {
    ran = false;
    if (!startBlock(outputs, outputChannels, frames)) {
      if (readWhenEmpty) emptyRead = startEmptyBlock(outputChannels, frames);
      return;
    }
    ran = true;
    for (int c = 0; c < std::min(outputChannels, 2); ++c) {
      for (int i = 0; i < frames; ++i) outputs[c][i] = gain;
    }
    clearBeyondStereo(outputs, outputChannels, frames);
  }
  int latency() const override { return 0; }

  int reads = 0;
  double gain = 0.0;
  bool ran = false, emptyRead = false;

 private:
  void readParameters() override {
    ++reads;
    gain = table.read(0);
  }
  bool readWhenEmpty;
};

struct Buffers {
  std::array<std::vector<double>, 4> channels;
  std::array<double*, 4> pointers{};
  explicit Buffers(int frames) {
    for (int c = 0; c < 4; ++c) {
      channels[c].assign(static_cast<size_t>(frames), 7.0);
      pointers[c] = channels[c].data();
    }
  }
};

// Channel c holds frames copies of values[c].
void expectFilled(const Buffers& b, std::initializer_list<double> values, int frames) {
  int c = 0;
  for (double v : values) {
    EXPECT_EQ(b.channels[c], std::vector<double>(static_cast<size_t>(frames), v)) << "channel " << c;
    ++c;
  }
}

TEST(BlockProcessorStart, SilenceBeforePrepareAndBeyondThePreparedSize) {
  Probe p(false);
  Buffers before(8);
  p.process(nullptr, 0, before.pointers.data(), 3, 8);
  EXPECT_FALSE(p.ran);
  EXPECT_EQ(p.reads, 0);
  expectFilled(before, {0.0, 0.0, 0.0, 7.0}, 8);  // the fourth was not handed over

  p.prepare(16, 48000.0);
  Buffers beyond(17);
  p.process(nullptr, 0, beyond.pointers.data(), 2, 17);
  EXPECT_FALSE(p.ran);
  EXPECT_EQ(p.reads, 0);
  expectFilled(beyond, {0.0, 0.0}, 17);
}

TEST(BlockProcessorStart, ReadsOncePerChangeAndZeroesOutputsPastTheSecond) {
  Probe p(false);
  p.prepare(16, 48000.0);
  Buffers a(16);
  p.process(nullptr, 0, a.pointers.data(), 4, 16);
  EXPECT_TRUE(p.ran);
  EXPECT_EQ(p.reads, 1);
  expectFilled(a, {1.0, 1.0, 0.0, 0.0}, 16);

  p.process(nullptr, 0, a.pointers.data(), 2, 16);
  EXPECT_EQ(p.reads, 1);
  p.setParameter(0, 2.5);
  p.process(nullptr, 0, a.pointers.data(), 2, 4);
  EXPECT_EQ(p.reads, 2);
  EXPECT_EQ(p.gain, 2.5);
  p.prepare(16, 48000.0);  // a new prepare reads everything again
  p.process(nullptr, 0, a.pointers.data(), 2, 16);
  EXPECT_EQ(p.reads, 3);
}

TEST(BlockProcessorStart, EmptyCallsReadOnlyWhereTheClassAsks) {
  struct Case {
    bool readWhenEmpty;
    bool prepared;
    int outputChannels;
    int frames;
    int reads;  // after the call, with the parameters changed before it
  };
  const Case cases[] = {
      {false, true, 2, 0, 0}, {true, true, 2, 0, 1}, {true, true, 2, -3, 1}, {true, false, 2, 0, 0},
      {true, true, 0, 0, 0},  {true, true, 0, 8, 0}, {false, true, 0, 8, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.readWhenEmpty << " " << k.prepared << " " << k.outputChannels << " "
                                    << k.frames);
    Probe p(k.readWhenEmpty);
    if (k.prepared) p.prepare(16, 48000.0);
    Buffers b(16);
    p.process(nullptr, 0, b.pointers.data(), k.outputChannels, k.frames);
    EXPECT_FALSE(p.ran);
    EXPECT_EQ(p.reads, k.reads);
    EXPECT_EQ(p.emptyRead, k.reads == 1);
    EXPECT_EQ(b.channels[0], std::vector<double>(16, 7.0));  // nothing written
  }
}

}  // namespace
}  // namespace zent::dsp
