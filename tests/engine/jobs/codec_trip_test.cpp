// The codec preview's round trips in process: lengths, counts and the empty
// master, against the frame arithmetic worked by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/jobs/codec/codec_trip.h"

namespace zent::engine::jobs {
namespace {

// The step is in radians per frame. Giving left and right different steps makes them differ from
// each other.
std::vector<float> tone(size_t frames, double step) {
  std::vector<float> x(frames);
  for (size_t i = 0; i < frames; ++i) x[i] = static_cast<float>(0.25 * std::sin(step * static_cast<double>(i)));
  return x;
}

// 5000 frames + 312 of lookahead need 6 packets of 960: 5760 - 312 frames.
TEST(CodecTrip, OpusKeepsEveryPacketAndDropsTheLookahead) {
  const std::vector<float> left = tone(5000, 0.1), right = tone(5000, 0.07);
  CodecTrip trip;
  std::string error;
  std::vector<double> reported;
  ASSERT_TRUE(opusRoundTrip(left, right, 128, [&](double p) { reported.push_back(p); }, trip, error)) << error;
  EXPECT_EQ(trip.rate, 48000);
  EXPECT_EQ(trip.packets, 6u);
  // 5448 frames come out for 5000 put in: the padding of the last packet is kept, so a caller must
  // not take the preview's length for the master's.
  EXPECT_EQ(trip.channels[0].size(), 5760u - 312u);
  EXPECT_EQ(trip.channels[1].size(), 5760u - 312u);
  EXPECT_EQ(reported, std::vector<double>{0.05});
}

TEST(CodecTrip, AacGivesTheMastersLength) {
  const std::vector<float> left = tone(44100, 0.1);
  CodecTrip trip;
  std::string error;
  // A null progress callback has to be accepted. The same buffer serves as both channels.
  ASSERT_TRUE(aacRoundTrip(left, left, 44100, 128, nullptr, trip, error)) << error;
  EXPECT_EQ(trip.rate, 44100);
  EXPECT_EQ(trip.packets, 1u + 44u);  // priming + ceil(44100 / 1024)
  // The 44 packets after the priming one hold 44 * 1024 = 45056 frames, so the last 956 are cut to
  // match the master.
  EXPECT_EQ(trip.channels[0].size(), 44100u);
  EXPECT_EQ(trip.channels[1].size(), 44100u);
}

TEST(CodecTrip, AnEmptyMasterGivesAnEmptyPreview) {
  for (const bool opus : {true, false}) {
    CodecTrip trip;
    std::string error;
    const std::vector<float> none;
    ASSERT_TRUE(opus ? opusRoundTrip(none, none, 64, nullptr, trip, error)
                     : aacRoundTrip(none, none, 48000, 128, nullptr, trip, error));
    // Two empty channels and not an empty list, so callers can index left and right without a
    // check. The AAC count is 0 as well: not even the priming packet is made.
    ASSERT_EQ(trip.channels.size(), 2u);
    EXPECT_TRUE(trip.channels[0].empty());
    EXPECT_EQ(trip.packets, 0u);
  }
}

}  // namespace
}  // namespace zent::engine::jobs
