// What a "graph" swap keeps, through zent-engine live on the null device
// paced by a clock five times the graph's rate (a second of a run plays five
// of audio): a track muted by the command stays muted on the same track,
// bit for bit as a whole capture of a graph that has it at "audible" 0; a
// selected slot plays on while its track's id and its name stay; and the
// "load" and "stopped" counters go on as the run's totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shared/audio/audio_read.h"
#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

class LiveSwapCarry : public LiveCommand {
 protected:
  void SetUp() override {
    LiveCommand::SetUp();
    first = writeFloatWav("a.wav", floatNoise(480000, 11));
    second = writeFloatWav("b.wav", floatNoise(480000, 22));
  }

  // A graph of the two noises, each on a track of its own, and `extra`
  // tracks before them; `ids` gives each track its id ("" for none),
  // `audible` the second noise's track's "audible".
  std::string graphOf(const std::string& name, const std::vector<std::string>& ids, double audible = 1.0,
                      int extra = 0) const {
    std::string tracks;
    for (size_t t = 0; t < ids.size(); ++t) {
      const int noise = static_cast<int>(t) - extra;
      std::string track = ids[t].empty() ? "" : "\"id\":\"" + ids[t] + "\",";
      if (noise >= 0) track += "\"clips\":[{\"source\":" + std::to_string(noise) + ",\"at\":0,\"length\":480000}],";
      if (noise == 1) track += "\"pan\":{\"value\":0.3},\"audible\":" + std::to_string(audible) + ",";
      tracks += (t ? ",{" : "{") + track + "\"fader\":{\"value\":0.8}}";
    }
    return write(name, "{\"version\":3,\"rate\":48000,\"frames\":480000,\"sources\":[\"" + first + "\",\"" +
                           second + "\"],\"tracks\":[" + tracks + "]}");
  }

  // A capture of the graph: a whole one (the free-running device plays
  // until it is full), or, with `swap`, one of a paced run that sends
  // `before` once started, swaps to `swap` (`pauseMs` later) and goes on
  // for 600 ms after the reply; the transport plays unless `still`.
  struct Captured {
    LiveRun run;
    Audio audio;
  };
  Captured captured(const std::string& graphFile, const std::string& name, const std::string& swap = {},
                    const std::string& before = "{\"cmd\":\"mute\",\"track\":1}", int pauseMs = 0,
                    bool still = false) const {
    Captured c;
    const std::string capture = (folder / name).string();
    std::vector<std::string> args = {"--graph", graphFile, "--capture", capture, "--capture-seconds", "8"};
    if (!still) args.push_back("--play");
    std::vector<test::InputPiece> pieces;
    if (swap.empty()) {
      args.insert(args.end(), {"--free", "--threads", "1"});
    } else {
      args.insert(args.end(), {"--fault", "clock:240000"});
      auto pause = [pauseMs](int) { std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs)); };
      pieces = {{0, before + "\n", "\"started\""},
                {0, "{\"cmd\":\"graph\",\"id\":1,\"file\":\"" + swap + "\"}\n", "\"started\"", pause},
                {0, "{\"cmd\":\"quit\"}\n", "\"event\":\"graph\"", afterReply}};
    }
    c.run = liveInPieces(args, pieces, 20000, false);
    std::string error;
    EXPECT_TRUE(readAudioFile(capture, c.audio, error)) << error << c.run.output;
    return c;
  }

  // What follows a swap's reply before the next command: the 600 ms it
  // plays on (three seconds of audio).
  static void afterReply(int) { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

  std::string first, second;
};

// The period at which the last successful swap took over; -1 none.
int64_t atBlockOf(const LiveRun& run) {
  int64_t at = -1;
  for (const std::string& line : run.lines) {
    const JsonValue v = parsed(line);
    if (textOf(v, "event") == "graph" && jsonMember(v, "ok")->boolean) {
      at = static_cast<int64_t>(jsonMember(v, "atBlock")->number);
    }
  }
  return at;
}

TEST_F(LiveSwapCarry, AMutedTrackStaysMutedOnTheSameTrackAcrossASwap) {
  const std::string twoIds = graphOf("ab.json", {"a", "b"});
  const std::string noIds = graphOf("anon.json", {"", ""});
  struct Case {
    const char* name;
    std::string start, swapTo;
    bool muted;  // the second noise's track after the swap
  };
  const Case cases[] = {
      {"the same graph", twoIds, twoIds, true},
      {"a track inserted before it", twoIds, graphOf("xab.json", {"x", "a", "b"}, 1.0, 1), true},
      {"graphs without ids, by index", noIds, noIds, true},
      {"its id gone from the new graph", twoIds, graphOf("ac.json", {"a", "c"}), false},
      {"ids in the new graph only", noIds, twoIds, false},
  };
  const std::string mutedFile = graphOf("muted.json", {"a", "b"}, 0.0);
  std::future<Captured> mutedRun = std::async(std::launch::async, [&] { return captured(mutedFile, "m.wav"); });
  std::future<Captured> plainRun = std::async(std::launch::async, [&] { return captured(twoIds, "p.wav"); });
  std::vector<std::future<Captured>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back(std::async(std::launch::async, [this, &cases, i] {
      return captured(cases[i].start, "c" + std::to_string(i) + ".wav", cases[i].swapTo);
    }));
  }
  const Captured muted = mutedRun.get(), plain = plainRun.get();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Captured swapped = runs[i].get();
    const int64_t at = atBlockOf(swapped.run);
    ASSERT_GT(at, 0) << swapped.run.output;
    const Audio& expected = c.muted ? muted.audio : plain.audio;
    // A carried mute is heard from the take-over on, through the crossfade;
    // a dropped one once the muted old graph has faded out.
    const size_t from = static_cast<size_t>(at * 64 + (c.muted ? 0 : 480));
    const size_t frames = std::min(expected.frames(), swapped.audio.frames());
    ASSERT_LT(from + 4800, frames) << "the take-over came too late to be compared";
    for (size_t ch = 0; ch < 2; ++ch) {
      size_t differing = 0;
      for (size_t f = from; f < frames; ++f) differing += swapped.audio.channels[ch][f] != expected.channels[ch][f];
      EXPECT_EQ(differing, 0u) << "channel " << ch << " of frames " << from << " to " << frames;
    }
  }
}

// A slot plays its source in a loop from the frame it was selected at; a
// slot of two channels holds the head of a stopped track in two from the
// next 128-frame step on. Once it has played one loop that way every frame
// repeats the one a loop earlier. Across a swap that keeps the track's id
// and the slot's name it goes on doing so, bit for bit, through the
// take-over (a dropped slot or window would break the repeat); when the
// name or the id is gone the old graph fades out to silence.
TEST_F(LiveSwapCarry, ASelectedSlotPlaysOnAcrossASwapThatKeepsItsName) {
  const size_t loopFrames = 2401;  // prime to the 64-frame block
  Audio loop;
  loop.rate = 48000;
  loop.channels = {floatNoise(loopFrames, 33), floatNoise(loopFrames, 44)};
  const std::string loopFile = (folder / "loop.wav").string();
  std::string error;
  ASSERT_TRUE(writeWav(loopFile, loop, kWavFloat32, kNoDither, 0, error)) << error;
  // One track whose slots are named: "one" the long noise, "two" the loop.
  auto slotted = [&](const std::string& name, const std::string& id, const std::vector<std::string>& slots) {
    std::string list;
    for (const std::string& slot : slots) {
      list += std::string(list.empty() ? "" : ",") + "{\"id\":\"" + slot + "\",\"source\":" +
              (slot == "two" || slot == "deux" ? "1" : "0") + "}";
    }
    return write(name, "{\"version\":3,\"rate\":48000,\"frames\":480000,\"sources\":[\"" + first + "\",\"" +
                           loopFile + "\"],\"tracks\":[{\"id\":\"" + id + "\",\"slots\":[" + list + "]}]}");
  };
  const std::string start = slotted("s.json", "s", {"one", "two"});
  struct Case {
    const char* name;
    std::string swapTo;
    bool playsOn;
  };
  const Case cases[] = {
      {"the same graph", start, true},
      {"a slot inserted before it", slotted("xs.json", "s", {"x", "one", "two"}), true},
      {"the slot renamed", slotted("renamed.json", "s", {"one", "deux"}), false},
      {"the track's id gone", slotted("t.json", "t", {"one", "two"}), false},
  };
  // The slot is selected first, with the transport stopped; the swap comes
  // once it has played for a while (100 ms of a run are half a second of
  // audio).
  std::vector<std::future<Captured>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return captured(start, "slot" + std::to_string(i) + ".wav", cases[i].swapTo,
                      "{\"cmd\":\"slot\",\"track\":\"s\",\"slot\":\"two\"}", 100, true);
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Captured swapped = runs[i].get();
    const int64_t at = atBlockOf(swapped.run);
    ASSERT_GT(at, 0) << swapped.run.output;
    const size_t frames = swapped.audio.frames();
    size_t from = 0;  // the frame the slot was selected at
    while (from < frames && swapped.audio.channels[0][from] == 0.0) ++from;
    const size_t wide = (from + 127) / 128 * 128;
    const size_t takeOver = static_cast<size_t>(at * 64);
    ASSERT_LT(wide + loopFrames, takeOver) << "the swap came before the slot had played one loop";
    ASSERT_LT(takeOver + 4800, frames) << "the take-over came too late to be compared";
    // Each frame repeats the one a loop earlier, up to the take-over, or to
    // the end when the slot plays on; after a gone slot's fade, silence.
    const size_t until = c.playsOn ? frames : takeOver;
    const size_t silentFrom = c.playsOn ? frames : takeOver + 480;
    for (size_t ch = 0; ch < 2; ++ch) {
      const std::vector<double>& x = swapped.audio.channels[ch];
      const std::vector<double>& source = loop.channels[ch];
      // The first wide loop is the source's own channel at one gain.
      const double gain = x[wide] / source[(wide - from) % loopFrames];
      size_t off = 0, differing = 0, sounding = 0;
      for (size_t f = wide; f < wide + loopFrames; ++f) {
        off += std::abs(x[f] - gain * source[(f - from) % loopFrames]) > 1e-6;
      }
      for (size_t f = wide + loopFrames; f < until; ++f) differing += x[f] != x[f - loopFrames];
      for (size_t f = silentFrom; f < frames; ++f) sounding += x[f] != 0.0;
      EXPECT_EQ(off, 0u) << "channel " << ch << " of the loop from frame " << wide;
      EXPECT_EQ(differing, 0u) << "channel " << ch << " of frames " << wide + loopFrames << " to " << until;
      EXPECT_EQ(sounding, 0u) << "channel " << ch << " after the take-over at " << takeOver;
    }
  }
}

TEST_F(LiveSwapCarry, TheCountersGoOnAsTheRunsTotals) {
  // A playing track and one with nothing to play, which skips every block.
  const std::string g = write("idle.json", "{\"version\":3,\"rate\":48000,\"frames\":48000,\"sources\":[\"" + first +
                                               "\"],\"tracks\":[{\"id\":\"a\",\"clips\":[{\"source\":0,\"at\":0,"
                                               "\"length\":48000}]},{\"id\":\"idle\"}]}");
  // The swap after the first "load" line; a second comes within the 1.2 s
  // after the reply.
  const LiveRun run = liveInPieces(
      {"--graph", g, "--play", "--loop", "0:48000", "--fault", "clock:240000"},
      {{0, "{\"cmd\":\"graph\",\"id\":1,\"file\":\"" + g + "\"}\n", "\"event\":\"load\""},
       {0, "{\"cmd\":\"quit\"}\n", "\"event\":\"graph\"",
        [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }}},
      20000, false);
  EXPECT_EQ(run.status, 0) << run.output;
  struct Counts {
    std::string event;
    bool afterSwap;
    double blocks, misses, skipped;
  };
  std::vector<Counts> counts;  // each "load" and the "stopped" line, in order
  bool swapped = false;
  for (const std::string& line : run.lines) {
    const JsonValue v = parsed(line);
    const std::string event = textOf(v, "event");
    if (event == "graph") swapped = jsonMember(v, "ok")->boolean;
    if (event != "load" && event != "stopped") continue;
    counts.push_back({event, swapped, jsonMember(v, "blocks")->number, jsonMember(v, "misses")->number,
                      jsonMember(v, "skipped")->number});
  }
  ASSERT_TRUE(swapped) << run.output;
  ASSERT_GE(counts.size(), 3u) << run.output;
  EXPECT_FALSE(counts.front().afterSwap);
  EXPECT_TRUE(counts[counts.size() - 2].event == "load" && counts[counts.size() - 2].afterSwap) << run.output;
  EXPECT_EQ(counts.back().event, "stopped");
  for (size_t k = 0; k < counts.size(); ++k) {
    SCOPED_TRACE(k);
    // The idle track skips once a block; blocks rendered ahead of the device
    // may add a few.
    EXPECT_NEAR(counts[k].skipped, counts[k].blocks, 32.0);
    if (k > 0) {
      EXPECT_GE(counts[k].misses, counts[k - 1].misses);
    }
  }
}

}  // namespace
}  // namespace zent::engine
