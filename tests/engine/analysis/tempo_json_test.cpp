// The result text: every member of the reading in its place, numbers, nulls,
// empty texts and lists as they are written.
#include "engine/analysis/tempo_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::analysis {
namespace {

// Compares the complete JSON text with a literal, so member order, number format and the form of
// absent values are all pinned. The tempo object appears when hasReading is set; the transients
// and the two bpm members are written either way. Each transient becomes two neighbouring numbers
// in one flat list, position and then strength.
TEST(TempoJson, WithoutAReading) {
  TempoAnalysis a;
  EXPECT_EQ(writeTempoJson(a), R"({"transients":[],"bpm":0,"bpmConfidence":0})");
  a.transients = {{44100, 1}, {88200, 0.5}};
  // Numbers carry up to 17 significant digits, enough to read back the same double, so 0.1 shows
  // its rounding while 0.5 stays short.
  a.bpm = 0.1;
  a.bpmConfidence = 1;
  EXPECT_EQ(writeTempoJson(a), R"({"transients":[44100,1,88200,0.5],"bpm":0.10000000000000001,"bpmConfidence":1})");
}

TEST(TempoJson, AnEmptyReading) {
  TempoAnalysis a;
  a.hasReading = true;
  // JSON has no NaN, so it has to come out as null.
  a.reading.steadiness.changeAt = NAN;
  // Unset texts are not written alike: verdict stays an empty text, while style, reason and
  // ownOctave become null.
  EXPECT_EQ(writeTempoJson(a),
            R"({"transients":[],"bpm":0,"bpmConfidence":0,"tempo":{"version":1,"verdict":"","style":null,)"
            R"("bpm":0,"uncertainty":0,"offered":0,"gridErrorMs":0,"firstBeat":0,)"
            R"("period":{"confidence":0,"clarity":0,"familyMargin":0,"familyAmbiguous":false},)"
            R"("octave":{"confidence":0,"ambiguous":false,"halfTime":false,"reason":null,"choices":[]},)"
            R"("downbeat":{"time":null,"confidence":0,"conflict":false,"pickupBeats":0,"barPhase":0,"beatsPerBar":null},)"
            R"("steadiness":{"rmsMs":0,"onGrid":0,"spread":0,"maxGridErrorMs":0,"localMin":0,"localMax":0,)"
            R"("changeAt":null,"before":0,"after":0,"ownOctave":null},)"
            R"("firstSound":0,"silentHead":0,"headSilentToDownbeat":false,"beats":[],"seconds":0,"rate":0}})");
}

TEST(TempoJson, AFilledReading) {
  TempoAnalysis a;
  a.bpm = 120;
  a.hasReading = true;
  TempoReading& r = a.reading;
  r.verdict = "steady";
  // The quotes must come out escaped; the backslashes in the raw literal below are part of the
  // JSON.
  r.style = "four \"on\" the floor";
  r.bpm = 120;
  // JSON has no infinity either. 1e999 is valid number text beyond the range of a double, so
  // common parsers read it as infinity.
  r.uncertainty = INFINITY;
  r.offered = -INFINITY;
  r.gridErrorMs = 1.5;
  r.firstBeat = 0.25;
  r.period = {0.9, 0.8, 0.7, true};
  r.octave.confidence = 0.6;
  r.octave.ambiguous = true;
  r.octave.halfTime = false;
  r.octave.reason = "grid";
  // An empty relation stays an empty text, unlike an unset reason.
  r.octave.choices = {{120, 120, 2, "", -1.5}, {60, 60, 3, "half", -2}};
  // Seven values for six members: the first true has none of its own in the text.
  r.downbeat = {1.5, true, 0.4, true, 1, 0.5, 3};
  r.steadiness = {4, 0.9, 0.1, 12, 118, 122, 33.5, 118, 122, "double"};
  r.firstSound = 0.01;
  r.silentHead = 0;
  r.headSilentToDownbeat = true;
  r.beats = {0.25, 0.75};
  r.seconds = 30;
  r.rate = 44100;
  EXPECT_EQ(writeTempoJson(a),
            R"({"transients":[],"bpm":120,"bpmConfidence":0,"tempo":{"version":1,"verdict":"steady",)"
            R"("style":"four \"on\" the floor","bpm":120,"uncertainty":1e999,"offered":-1e999,"gridErrorMs":1.5,)"
            R"("firstBeat":0.25,"period":{"confidence":0.90000000000000002,"clarity":0.80000000000000004,)"
            R"("familyMargin":0.69999999999999996,"familyAmbiguous":true},)"
            R"("octave":{"confidence":0.59999999999999998,"ambiguous":true,"halfTime":false,"reason":"grid",)"
            R"("choices":[{"bpm":120,"offered":120,"gridErrorMs":2,"relation":"","logScore":-1.5},)"
            R"({"bpm":60,"offered":60,"gridErrorMs":3,"relation":"half","logScore":-2}]},)"
            R"("downbeat":{"time":1.5,"confidence":0.40000000000000002,"conflict":true,"pickupBeats":1,)"
            R"("barPhase":0.5,"beatsPerBar":3},)"
            R"("steadiness":{"rmsMs":4,"onGrid":0.90000000000000002,"spread":0.10000000000000001,)"
            R"("maxGridErrorMs":12,"localMin":118,"localMax":122,"changeAt":33.5,"before":118,"after":122,)"
            R"("ownOctave":"double"},"firstSound":0.01,"silentHead":0,"headSilentToDownbeat":true,)"
            R"("beats":[0.25,0.75],"seconds":30,"rate":44100}})");
}

}  // namespace
}  // namespace zent::engine::analysis
