// "pitch": tracks one monophonic voice or instrument. The output audio holds
// eleven channels of one sample per 5 ms frame (pitch, cents, smoothed cents,
// level, strength, three candidates and their strengths); the result holds
// the notes, the sibilant and breath regions and the tune core's pitch marks.
#include <cmath>
#include <string>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/pitch/cents_curve.h"
#include "engine/analysis/pitch/note_cutter.h"
#include "engine/analysis/pitch/note_statistics.h"
#include "engine/analysis/pitch/pitch_cleanup.h"
#include "engine/analysis/pitch/pitch_track.h"
#include "engine/analysis/pitch/unvoiced_regions.h"
#include "engine/jobs/jobs.h"
#include "engine/tune/offline/marks.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

namespace {

using namespace zent::engine::analysis;

// One accepted input type. The two bounds go together to trackPitch, which searches for the pitch,
// and to gateVoicing, which judges the frames found, so both steps work on the same range in Hz.
struct PitchType {
  const char* name;
  double minHz, maxHz;
};

// runPitch looks the "type" parameter up here by name and hands the row on by pointer, which stays
// good because the table is static. "voice" is the default there, so that name has to stay in the
// table.
constexpr PitchType kPitchTypes[] = {
    {"voice", 60, 1600}, {"high", 110, 1600}, {"low", 50, 800}, {"instrument", 40, 2000}};

// A value x 255 as a byte: rounded halves up, 0 when not finite, low 8 bits.
double byteOf(double value) {
  // A strength of 1 gives 255, and 0.5 gives 127.5, which rounds to 128.
  const double v = esRound(value * 255);
  // This comes before the casts because converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(v)) return 0;
  // fmod brings a huge value into the range of int64_t first. The mask then wraps instead of
  // clamping: 258 becomes 2 and -1 becomes 255.
  return static_cast<double>(static_cast<uint8_t>(static_cast<int64_t>(std::fmod(v, 256.0)) & 0xFF));
}

// Builds the JSON by hand, with the keys in a fixed order. Counts go through std::to_string and
// measured values through jsonNumber.
std::string resultText(const PitchTrack& track, int64_t length, const std::vector<PitchNote>& notes,
                       const std::vector<UnvoicedRegion>& regions, const zent::tune::Marks& marks) {
  std::string text = "{\"frames\":" + std::to_string(track.frames) + ",\"hop\":" + std::to_string(track.hop) +
                     ",\"length\":" + std::to_string(length) + ",\"notes\":[";
  for (size_t i = 0; i < notes.size(); ++i) {
    const PitchNote& n = notes[i];
    // The comma goes before each item but the first, so an empty list comes out as [].
    text += (i ? ",{" : "{");
    text += "\"start\":" + jsonNumber(n.start) + ",\"end\":" + jsonNumber(n.end) + ",\"centre\":" +
            jsonNumber(n.centre) + ",\"level\":" + jsonNumber(n.level) + ",\"confidence\":" +
            jsonNumber(n.confidence) + ",\"octave\":" + jsonNumber(n.octave) +
            ",\"uncertain\":" + (n.uncertain ? "true" : "false") + "}";
  }
  text += "],\"unvoiced\":[";
  for (size_t i = 0; i < regions.size(); ++i) {
    text += (i ? ",{" : "{");
    text += "\"start\":" + jsonNumber(regions[i].start) + ",\"end\":" + jsonNumber(regions[i].end) +
            ",\"kind\":" + (regions[i].sibilant ? "\"sibilant\"" : "\"breath\"") + "}";
  }
  text += "],\"marks\":{\"count\":" + std::to_string(marks.pos.size());
  text += ",\"pos\":" + writeNumberArray(marks.pos) + ",\"lag\":" + writeNumberArray(marks.lag) +
          ",\"off\":" + writeNumberArray(marks.off) +
          ",\"run\":" + writeNumberArray({marks.run.begin(), marks.run.end()}) +
          ",\"last\":" + writeNumberArray({marks.last.begin(), marks.last.end()}) + "}}";
  return text;
}

// Runs the whole chain from samples to notes, regions and marks. The steps pass their state on
// through `track`, so their order matters. It has no error text of its own: runPitch checks the
// parameters beforehand and wraps the call for memory exhaustion.
bool analyse(const Job& job, const PitchType& type, const std::string& side, int cutter, JobOutput& out) {
  const std::vector<float> x = inputSide(job, 0, side);
  const double rate = job.rate;
  const auto length = static_cast<int64_t>(x.size());
  job.progress(0);
  PitchTrack track;
  // Set before trackPitch runs. The output loop relies on the same 3, both in its index 3 * k + l
  // and in the channel count 5 + 3 + 3 = 11.
  track.candidatesPerFrame = 3;
  trackPitch(x, track, job.progress, rate, type.minHz, type.maxHz);
  // The search reports its own progress through the callback it was given. The steps from here on
  // report nothing until the final 1.
  job.progress(0.96);
  gateVoicing(track, length, rate, type.minHz, type.maxHz);
  gateSibilance(track);
  fixOctaves(track);
  medianPitch(track.rawPitch, track.pitch, 5);
  // Goes back to the samples, unlike the clean-up steps above, and comes last of them, so the
  // curve copied next includes its changes.
  reestimateTransitions(track, x);
  std::vector<float> pitch(track.pitch.begin(), track.pitch.end());
  // The curve is rounded to float and written back, so the note steps, the marks and output
  // channel 0 all work from the same values. A pitch of 440.1 becomes about 440.1000061.
  for (size_t k = 0; k < pitch.size(); ++k) track.pitch[k] = pitch[k];
  std::vector<double> cents, smoothed, median;
  // `cents` and `median` feed the note steps below, while `smoothed` goes only to output channel
  // 2.
  centsCurve(pitch, rate, track.hop, cents, smoothed, median);
  std::vector<NoteSpan> spans = cutNotes(track, cents, median);
  bridgeGaps(track, cents, spans);
  if (cutter == 3) {
    // The shortest piece is 50 ms counted in frames, and at least 2. With a hop of 240 samples at
    // 48000 Hz it is 0.05 * 48000 / 240 = 10 frames.
    const auto shortest = static_cast<int64_t>(std::max(2.0, esRound(0.05 * rate / track.hop)));
    spans = splitPitchSteps(spans, cents, shortest);
  }
  // Takes the spans after bridging and splitting, so each note is measured over its final extent.
  const std::vector<PitchNote> notes = noteStatistics(track, cents, median, spans, cutter);
  const std::vector<UnvoicedRegion> regions = findUnvoiced(track);
  zent::tune::Marks marks;
  {
    const std::vector<double> samples(x.begin(), x.end());
    const std::vector<double> f0(pitch.begin(), pitch.end());
    const double none = 0;
    // An empty vector's data() may be null, so with no frames the call gets the address of a
    // single zero and a count of 0. The cutter is passed one lower: 2 becomes 1 and 3 becomes 2.
    marks = zent::tune::buildMarks(samples.data(), length, f0.empty() ? &none : f0.data(),
                                   static_cast<long>(f0.size()), cutter - 1, rate, track.hop);
  }
  // Lags and offsets are rounded to float precision although they stay stored as doubles. The
  // positions keep full double precision.
  for (double& v : marks.lag) v = static_cast<float>(v);
  for (double& v : marks.off) v = static_cast<float>(v);

  const size_t n = pitch.size();
  out.audio.rate = job.rate;
  out.audio.channels.clear();
  // Without frames the output has no channels at all, not eleven empty ones.
  if (n > 0) {
    out.audio.channels.assign(11, std::vector<double>(n, 0.0));
    auto& c = out.audio.channels;
    for (size_t k = 0; k < n; ++k) {
      c[0][k] = pitch[k];
      c[1][k] = static_cast<float>(cents[k]);
      c[2][k] = static_cast<float>(smoothed[k]);
      c[3][k] = track.level[k];
      c[4][k] = byteOf(track.strength[k]);
      for (size_t l = 0; l < 3; ++l) {
        // Candidates lie frame by frame. For frame 2 and candidate 1 the index is 3 * 2 + 1 = 7,
        // and the pair lands in channels 6 and 9.
        c[5 + l][k] = static_cast<float>(track.candidatePitch[3 * k + l]);
        c[8 + l][k] = byteOf(track.candidateStrength[3 * k + l]);
      }
    }
  }
  out.result = resultText(track, length, notes, regions, marks);
  job.progress(1);
  return true;
}

}  // namespace

// The first check that fails sets `error`, and `out` is not touched before all of them have
// passed.
bool runPitch(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1 || job.inputs[0].channels.empty()) {
    error = "a pitch analysis takes one input";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = audioRateMismatch(job, 0);
    return false;
  }
  std::string typeName, side;
  if (!stringParam(job, "type", "voice", typeName, error) || !stringParam(job, "side", "mix", side, error))
    return false;
  const PitchType* type = nullptr;
  for (const PitchType& row : kPitchTypes)
    if (typeName == row.name) type = &row;
  if (type == nullptr) {
    error = "Zent Tune has no input type " + typeName;
    return false;
  }
  if (side != "mix" && side != "left" && side != "right") {
    error = "a pitch analysis reads the mix, the left or the right, not " + side;
    return false;
  }
  double cutter = 2;
  if (!numberParam(job, "cutter", 2, cutter, error)) return false;
  // Exact comparison refuses values such as 2.5, so the cast to int below loses nothing.
  if (cutter != 2 && cutter != 3) {
    error = "Zent Tune has no note cutter notes/" + jsonNumber(cutter);
    return false;
  }
  return catchingMemory("there is not enough memory for this pitch analysis", error,
                        [&] { return analyse(job, *type, side, static_cast<int>(cutter), out); });
}

}  // namespace zent::engine::jobs
