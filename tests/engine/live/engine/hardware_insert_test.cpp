// The hardware insert: its send (mono average, stereo pair), its return
// from the bound device inputs, the dry signal delayed by the declared
// latency, the two-stretch block, and the engine's collection of the sends
// onto the device channels. Values worked by hand.
#include <gtest/gtest.h>

#include <vector>

#include "engine/live/engine/hardware_insert.h"
#include "engine/live/engine/hardware_sends.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

// Device inputs of one block: channel c frame i holds 100 c + i + 1.
struct Inputs {
  explicit Inputs(int32_t count, int32_t frames) : planes(static_cast<size_t>(count)) {
    for (int32_t c = 0; c < count; ++c) {
      for (int32_t i = 0; i < frames; ++i) planes[static_cast<size_t>(c)].push_back(100.0 * c + i + 1);
      pointers.push_back(planes[static_cast<size_t>(c)].data());
    }
  }
  std::vector<std::vector<double>> planes;
  std::vector<const double*> pointers;
};

struct Played {
  std::vector<double> left, right;
};

// Runs `blocks` blocks of `frames` through the insert in stretches of
// `stretch` frames; the track's left input is frame + 1, its right -(frame + 1).
Played play(HardwareInsert& insert, int32_t frames, int32_t stretch, int32_t blocks, const Inputs& device) {
  HardwareSends sends;
  sends.prepare({&insert}, frames);
  Played run;
  std::vector<double> l(static_cast<size_t>(stretch)), r(static_cast<size_t>(stretch));
  for (int32_t b = 0; b < blocks; ++b) {
    sends.begin(device.pointers.data(), static_cast<int32_t>(device.pointers.size()), b);
    for (int32_t from = 0; from < frames; from += stretch) {
      for (int32_t i = 0; i < stretch; ++i) {
        l[static_cast<size_t>(i)] = b * frames + from + i + 1;
        r[static_cast<size_t>(i)] = -l[static_cast<size_t>(i)];
      }
      const double* in[2] = {l.data(), r.data()};
      double* out[2] = {l.data(), r.data()};  // the engine runs inserts in place
      insert.process(in, out, stretch);
      run.left.insert(run.left.end(), l.begin(), l.end());
      run.right.insert(run.right.end(), r.begin(), r.end());
    }
    sends.collect(b);
  }
  return run;
}

TEST(HardwareInsert, SendsReturnsAndTheDryMix) {
  struct Case {
    const char* name;
    int32_t channels;
    int32_t in;
    double returnGain;  // negative: inverted
    int32_t latency;
    double mix;
    // Expected left and right at block 1 frame 5 (track frame 13, device
    // input frame 5).
    double left, right;
  };
  const Case cases[] = {
      {"stereo, return only", 2, 1, 2.0, 0, 1.0, 2.0 * 106, 2.0 * 206},
      {"mono, return only", 1, 1, 2.0, 0, 1.0, 2.0 * 106, 2.0 * 106},
      {"inverted return", 2, 0, -1.0, 0, 1.0, -6.0, -106.0},
      {"stereo past the last input", 2, 2, 1.0, 0, 1.0, 206.0, 0.0},
      {"dry only, no latency", 2, 0, 1.0, 0, 0.0, 14.0, -14.0},
      {"dry only, 3 frames late", 2, 0, 1.0, 3, 0.0, 11.0, -11.0},
      {"a quarter of the return", 2, 0, 1.0, 3, 0.25, 0.75 * 11 + 0.25 * 6, -0.75 * 11 + 0.25 * 106},
  };
  const Inputs device(3, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HardwareInsert insert(2, c.in, c.channels, 0.5, c.returnGain, c.latency, c.mix);
    insert.prepare(8, 2, 48000.0);
    const Played run = play(insert, 8, 8, 2, device);
    EXPECT_EQ(run.left[13], c.left);
    EXPECT_EQ(run.right[13], c.right);
    EXPECT_EQ(insert.latency(), c.latency);
  }
}

TEST(HardwareInsert, TheSendIsCollectedOntoItsChannels) {
  const Inputs device(2, 64);
  HardwareInsert stereo(4, 0, 2, 0.5, 1.0, 0, 1.0);
  HardwareInsert mono(3, 0, 1, 1.0, 1.0, 0, 1.0);
  stereo.prepare(64, 2, 48000.0);
  mono.prepare(64, 2, 48000.0);
  HardwareSends sends;
  sends.prepare({&stereo, &mono}, 64);
  EXPECT_EQ(sends.count, 6);
  EXPECT_EQ(sends.channel(2), nullptr);  // no insert sends there
  std::vector<double> l(32), r(32);
  sends.begin(device.pointers.data(), 2, 7);
  // Two stretches of 32 frames in one block fill the send's two halves.
  for (int32_t from : {0, 32}) {
    for (int32_t i = 0; i < 32; ++i) {
      l[static_cast<size_t>(i)] = from + i;
      r[static_cast<size_t>(i)] = 1000.0 + from + i;
    }
    for (HardwareInsert* insert : {&stereo, &mono}) {
      std::vector<double> a = l, b = r;
      const double* in[2] = {a.data(), b.data()};
      double* out[2] = {a.data(), b.data()};
      insert->process(in, out, 32);
      // The return reads the device input from the stretch's frame.
      EXPECT_EQ(a[0], device.planes[0][static_cast<size_t>(from)]);
    }
  }
  sends.collect(7);
  EXPECT_EQ(stereo.stamp, 7);
  const double* three = sends.channel(3);
  const double* four = sends.channel(4);
  const double* five = sends.channel(5);
  ASSERT_NE(three, nullptr);
  for (int32_t f : {0, 31, 32, 63}) {
    EXPECT_EQ(three[f], (f + 1000.0 + f) * 0.5) << f;  // the mono sum's average
    EXPECT_EQ(four[f], 0.5 * f) << f;
    EXPECT_EQ(five[f], 0.5 * (1000.0 + f)) << f;
  }
  // A block that ran no insert sends nothing.
  sends.collect(8);
  EXPECT_EQ(sends.channel(4)[10], 0.0);
}

TEST(HardwareInsert, AnUnboundInsertReturnsSilenceAndNeverAllocates) {
  HardwareInsert insert(2, 0, 2, 1.0, 1.0, 5, 0.5);
  insert.prepare(16, 2, 48000.0);
  std::vector<double> l(16, 1.0), r(16, -1.0);
  const double* in[2] = {l.data(), r.data()};
  double* out[2] = {l.data(), r.data()};
  long count = 0;
  {
    test::CountAllocations counter;
    for (int b = 0; b < 100; ++b) insert.process(in, out, 16);
    count = counter.count();
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(insert.stamp, -1);
}

}  // namespace
}  // namespace zent::engine::live
