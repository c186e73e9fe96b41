// Previews in a playing session: the strip reaches the programme only
// through the graph's audition track.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"
#include "tests/engine/mix/wav_files.h"

namespace zent::engine::live {
namespace {

// Plays one preview strip in a session twice, with the graph's single track marked as the audition
// track and then without the mark, and looks at what the session captured. The capture buffer sets
// the length of each run: the test polls until it is full, stops the session, then reads the
// preview events and the captured samples.
TEST(SessionPreviews, TheStripPlaysThroughTheAuditionTrackOnly) {
  // 96000 mono frames at 48000 Hz last 2 seconds, well past the half second captured.
  const std::string file =
      test::writeWav("strip", test::SampleFormat::I16, 48000, 1, std::vector<double>(96000, 0.25));
  for (const bool audition : {true, false}) {
    SCOPED_TRACE(audition ? "an audition track" : "no audition track");
    Session session;
    SessionOptions options;
    options.realtime = false;
    options.midiOut = "none";
    // 0.5 s at 48000 Hz gives the 24000 frames expected below.
    options.captureSeconds = 0.5;
    Graph graph;
    graph.rate = 48000;
    graph.tracks.resize(1);
    graph.tracks[0].id = "t";
    graph.tracks[0].audition = audition;
    graph.tracks[0].fader = AutomatedValue{1.0};
    std::string error;
    ASSERT_TRUE(session.start(std::move(graph), options, error, nullptr)) << error;
    PreviewRequest strip;
    strip.voice = kStripVoice;
    strip.id = 1;
    strip.key = "a";
    strip.file = file;
    ASSERT_TRUE(session.previews.start(strip, error)) << error;
    // The deadline keeps a stalled device from hanging the test; the frame count then fails
    // instead.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (session.captureFrames() < session.captureCapacity() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    session.stop();
    ASSERT_EQ(session.captureFrames(), 24000);
    const std::vector<PreviewEvent> events = session.previews.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    // The preview succeeds in both cases; only its sound depends on the track.
    EXPECT_TRUE(events[0].ok);
    const std::vector<double>& left = session.host->captureLeft;
    const std::vector<double>& right = session.host->captureRight;
    EXPECT_NEAR(left.back(), right.back(), 1e-9);
    EXPECT_EQ(left.back() != 0.0, audition) << left.back();
    // A mono strip through a centred mono track: 0.25 at the pan law's -3 dB.
    if (audition) {
      EXPECT_NEAR(left.back(), 0.25 * std::sqrt(0.5), 1e-6);
    }
  }
}

}  // namespace
}  // namespace zent::engine::live
