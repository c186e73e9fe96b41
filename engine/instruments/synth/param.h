// Timed parameters of the built-in voice blocks, and the time-to-frame rule
// every block shares.
//
// A wa::Param is a value with a range and at most 16 scheduled changes, kept
// inline: set, linear and exponential ramps, approach to a target, and holds
// made by cancelAndHold. Voice code schedules in seconds on the voice's own
// timeline; each block reads its params once per 128-frame block, as one
// value or as one value per frame.
//
// Real time: nothing here allocates, locks or calls the system. A param
// belongs to one voice and is touched by one thread at a time.
#pragma once

#include <cstdint>

namespace zent::instruments {

// The frame of a time: time * rate in 1/1024 frames rounded half away from
// zero, then rounded up to a whole frame.
int64_t frameOf(double time, double rate);

namespace wa {

// Largest and smallest normal single-precision magnitudes.
inline constexpr float kFloatMax = 3.4028235e38f;
inline constexpr double kSmallestNormal = 1.1754943508222875e-38;

struct ParamEvent {
  enum Type : uint8_t { kSet = 0, kLinearRamp = 1, kExponentialRamp = 2, kHold = 3, kTarget = 4 };

  uint8_t type = kSet;
  float value = 0.0f;        // to set or reach; for a hold, the held value once computed
  double time = 0.0;         // seconds; a ramp's end time
  double timeConstant = 0.0; // target events: seconds
  float initialValue = 0.0f; // ramps: the param's value when scheduled
  double callTime = 0.0;     // ramps: when scheduled
  uint8_t needsClamp = 1;    // new: past times move to the block being read
  uint8_t hasSavedRamp = 0;  // holds: the hold cut this ramp short
  uint8_t savedType = 0;
  float savedValue = 0.0f;
  double savedTime = 0.0;
  uint8_t heldComputed = 0;  // holds: value holds the cut ramp's value at time

  static ParamEvent set(float value, double time);
  // initialValue: the value the ramp starts from when the timeline is empty.
  static ParamEvent linearRamp(float value, double time, float initialValue);
  static ParamEvent exponentialRamp(float value, double time, float initialValue);
  static ParamEvent target(float value, double time, double timeConstant);
};

struct Param {
  static constexpr int kMaxEvents = 16;

  float defaultValue = 0.0f;  // informational
  float min = 0.0f;
  float max = 0.0f;
  float value = 0.0f;     // current value; updated by every block read
  uint8_t noClamp = 0;    // 1: past events keep their time
  ParamEvent events[kMaxEvents];
  int32_t count = 0;

  // Writes the header and drops every event (a voice start).
  void reset(float defaultValue, float min, float max, float value, uint8_t noClamp);

  // Schedules one event; a ramp on an empty timeline first gets a set to its
  // initialValue at its callTime. Same type and time replaces; a 17th event
  // is dropped.
  void insertEvent(const ParamEvent& e);
  // Removes every event at t or later.
  void cancelFrom(double t);
  // Removes the events after t and keeps the value the timeline reaches at t.
  void cancelAndHold(double t);

  // Fills values[0..n) for frames startFrame.. startFrame + n (= endFrame) and
  // returns values[n - 1]. controlRate: sampleRate for per-frame reads,
  // sampleRate / 128 for the one-value read.
  float valuesFor(int64_t startFrame, int64_t endFrame, float* values, int n, float defaultValue,
                  double sampleRate, double controlRate);

  // Block reads (blocks are 128 frames at multiples of 128). isAudioRate
  // says whether the block needs one value per frame.
  bool isAudioRate(int64_t blockFrame, double rate) const;
  // One value for the block: returns the unclamped value; value becomes its
  // clamp.
  float readBlockValue(int64_t blockFrame, double rate);
  // 128 clamped values; value becomes the clamp of the last.
  void readBlockValues(int64_t blockFrame, double rate, float* values);

  float clamp(float x) const { return x < min ? min : (x > max ? max : x); }
};

}  // namespace wa
}  // namespace zent::instruments
