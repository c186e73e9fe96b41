// A prepared zent-one and helpers that build its events and collect its
// output, for the zent-one tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/one/zent_one.h"

namespace zent::instruments::test {

using Params = std::vector<EngineParameter>;

inline NoteEvent noteOn(int frame, int key, int noteId, double velocity = 1.0, double glide = 0.0) {
  NoteEvent e;
  e.frame = frame;
  e.type = NoteOn;
  e.key = key;
  e.noteId = noteId;
  e.value = velocity;
  e.glide = glide;
  return e;
}

inline NoteEvent noteOff(int frame, int noteId) {
  NoteEvent e;
  e.frame = frame;
  e.type = NoteOff;
  e.noteId = noteId;
  return e;
}

inline NoteEvent event(int frame, NoteEventType type, int key, double value, int noteId = 0) {
  NoteEvent e;
  e.frame = frame;
  e.type = type;
  e.key = key;
  e.value = value;
  e.noteId = noteId;
  return e;
}

struct Stereo {
  std::vector<float> left, right;
};

// Renders `frames` frames in calls of `block` frames; events carry frames
// from the start of this run and are handed to the call holding them.
inline Stereo renderRun(ZentOne& engine, std::vector<NoteEvent> events, int frames, int block = 256) {
  Stereo out;
  out.left.assign(static_cast<size_t>(frames), 0.0f);
  out.right.assign(static_cast<size_t>(frames), 0.0f);
  size_t next = 0;
  for (int at = 0; at < frames; at += block) {
    const int n = std::min(block, frames - at);
    std::vector<NoteEvent> mine;
    while (next < events.size() && events[next].frame < at + n) {
      NoteEvent e = events[next++];
      e.frame -= at;
      mine.push_back(e);
    }
    engine.render(mine.data(), static_cast<int>(mine.size()), out.left.data() + at, out.right.data() + at, n);
  }
  return out;
}

class OneFixture : public ::testing::Test {
 protected:
  // Prepares a fresh engine; fails the test on an error.
  ZentOne& make(const Params& params, double rate = 48000.0, int maxFrames = 512) {
    one = std::make_unique<ZentOne>();
    std::string error;
    EXPECT_TRUE(one->prepare(maxFrames, params, error, rate)) << error;
    return *one;
  }

  int index(const char* name) const { return one->parameterIndex(name, std::char_traits<char>::length(name)); }

  Stereo run(std::vector<NoteEvent> events, int frames, int block = 256) {
    return renderRun(*one, std::move(events), frames, block);
  }

  int activeVoices() const {
    int n = 0;
    for (const ZentOneVoice& v : one->voiceSlots()) n += v.active != 0;
    return n;
  }

  // Keys of the active, unreleased voices in start order.
  std::vector<int> soundingKeys() const {
    std::map<int64_t, int> byStamp;
    for (const ZentOneVoice& v : one->voiceSlots())
      if (v.active != 0 && v.released == 0 && v.stolen == 0) byStamp[v.startStamp] = v.key;
    std::vector<int> keys;
    for (const auto& [stamp, key] : byStamp) keys.push_back(key);
    return keys;
  }

  std::unique_ptr<ZentOne> one;
};

}  // namespace zent::instruments::test
