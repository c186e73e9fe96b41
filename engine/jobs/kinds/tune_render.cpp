// "tune-render": re-renders one span of a recording with corrected pitch,
// formant and gain. The pitch marks come from the blob or, with "remark", are
// found in the recording handed as the second input; the tune core plans the
// grains, and the span is rendered chunk by chunk, each chunk from only the
// input samples its grains read.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/jobs/jobs.h"
#include "engine/jobs/tune/tune_chunks.h"
#include "engine/tune/offline/marks.h"
#include "engine/tune/offline/plan.h"
#include "engine/tune/offline/render.h"

namespace zent::engine::jobs {

namespace {

using zent::tune::Marks;
using zent::tune::TunePlan;

constexpr double kMaxSpan = 4294967295.0;
// One less than 2 to the power of 30; the input length and the planned reach are held to it before
// rendering.
constexpr double kMaxCoreLength = 1073741823.0;
// A grain may read this far past the end of the input without an error; renderChunks cuts such
// reads off at the real length.
constexpr double kReadSlack = 65536;
constexpr char kOutside[] = "a grain of the tuned render reads outside the channels it was handed";

// A present but empty array still gets a pointer.
const double kEmpty[1] = {0};

// The numbers stay doubles until checkRequest has seen them, so fractions and NaN can be refused
// instead of being lost in a cast. coreNumber is meaningful only after that check.
struct Request {
  double base = NAN, from = NAN, to = NAN, sampleRate = NAN, hop = NAN;
  double count = 0, core = 1;
  bool remark = false;
  int coreNumber() const { return static_cast<int>(core); }
};

// Keeps a missing curve apart from an empty one: missing gives a null pointer, empty gives a valid
// pointer with size 0. The views point into values, so a Curve must outlive them and must not be
// resized while they are in use.
struct Curve {
  std::vector<double> values;
  bool present = false;
  const double* data() const { return present ? (values.empty() ? kEmpty : values.data()) : nullptr; }
  long size() const { return static_cast<long>(values.size()); }
  zent::tune::CurveView view() const { return {data(), size()}; }
};

// Returns false so that a check can set its message and leave in one statement.
bool fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// Infinity equals its own floor, so the finite test is needed as well.
bool isWhole(double x) { return std::isfinite(x) && x == std::floor(x); }

std::vector<double> readCurve(const Job& job, const char* name, bool& present) {
  std::vector<double> values;
  const JobArray* array = findArray(job, name);
  present = array != nullptr;
  if (present) {
    values.resize(arrayLength(*array));
    for (size_t i = 0; i < values.size(); ++i) values[i] = arrayValue(*array, i);
  }
  return values;
}

bool curveIsFinite(std::string& error, const char* name, const double* begin, const double* end) {
  if (std::all_of(begin, end, [](double v) { return std::isfinite(v); })) return true;
  return fail(error, std::string("the tuned render's ") + name + " curve holds a value that is not a finite number");
}

// Reading stops at the first parameter that fails, which leaves that parameter's message in error.
bool readRequest(const Job& job, Request& r, std::string& error) {
  return numberParam(job, "base", NAN, r.base, error) && numberParam(job, "from", NAN, r.from, error) &&
         numberParam(job, "to", NAN, r.to, error) && numberParam(job, "sampleRate", NAN, r.sampleRate, error) &&
         numberParam(job, "hop", NAN, r.hop, error) && numberParam(job, "count", 0, r.count, error) &&
         boolParam(job, "remark", false, r.remark, error) && numberParam(job, "core", 1, r.core, error);
}

// The order matters: the number of inputs is settled before the second one is looked at. The first
// input's channel 0 was already checked by tuneRender.
bool checkRequest(const Job& job, const Request& r, std::string& error) {
  if (!(r.core == 1 || r.core == 2 || r.core == 3 || r.core == 4))
    return fail(error, "the tuned render names a shifting core this build does not have");
  if (r.remark && job.inputs.size() != 2)
    return fail(error, "the tuned render's remark needs the file's channels as its second input");
  if (!r.remark && job.inputs.size() != 1) return fail(error, "a tuned render takes one input");
  if (r.remark && (job.inputs[1].channels.empty() || job.inputs[1].rate != job.rate))
    return fail(error, "the tuned render's remark needs the file's channels at the job's rate");
  if (r.sampleRate != job.rate || job.inputs[0].rate != job.rate)
    return fail(error, "the tuned render's sample rate is not its input's and its job's");
  if (!(std::isfinite(r.hop) && r.hop > 0))
    return fail(error, "the tuned render's hop is not a positive number of samples");
  // An empty span, with `from` equal to `to`, is allowed.
  if (!isWhole(r.base) || !isWhole(r.from) || !isWhole(r.to) || !(r.from <= r.to) || !(r.to - r.from <= kMaxSpan))
    return fail(error, "the tuned render's span is not whole samples from `from` to `to`");
  const auto length = static_cast<double>(job.inputs[0].channels[0].size());
  // base is the position in the recording of the input's first sample. With base 1000 and 5000
  // samples, a span from 1500 to 6000 fits, and one to 6001 does not.
  if (!(r.from - r.base >= 0) || !(r.to - r.base <= length))
    return fail(error, "the tuned render's span is outside the channels it was handed");
  return true;
}

// The five arrays run side by side, and entry i of each belongs to mark i. They may be longer than
// count, and the extra entries are ignored.
bool marksFromBlob(const Job& job, double count, Marks& marks, std::string& error) {
  if (!isWhole(count) || count < 0) return fail(error, "the tuned render's count of marks is not a whole number");
  const char* names[] = {"pos", "lag", "off", "run", "last"};
  const JobArray* arrays[5] = {};
  for (int i = 0; i < 5; ++i) {
    arrays[i] = findArray(job, names[i]);
    if (arrays[i] == nullptr || static_cast<double>(arrayLength(*arrays[i])) < count)
      return fail(error, std::string("the tuned render's marks hold fewer than `count` ") + names[i]);
  }
  const auto n = static_cast<size_t>(count);
  marks.pos.resize(n);
  marks.lag.resize(n);
  marks.off.resize(n);
  marks.run.resize(n);
  marks.last.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double run = arrayValue(*arrays[3], i);
    // Converting a double outside the int32 range is undefined in C++, so the range is checked
    // before the cast.
    if (!isWhole(run) || run < -2147483648.0 || run > 2147483647.0)
      return fail(error, "the tuned render's mark runs are not whole numbers");
    marks.pos[i] = arrayValue(*arrays[0], i);
    marks.lag[i] = arrayValue(*arrays[1], i);
    marks.off[i] = arrayValue(*arrays[2], i);
    marks.run[i] = static_cast<int32_t>(run);
    // Any value but zero counts as set and is stored as 1.
    marks.last[i] = arrayValue(*arrays[4], i) != 0 ? 1 : 0;
  }
  return true;
}

// An alternative to marksFromBlob that computes the marks from the second input and the remarkF0
// curve. It fills the same structure, so the planning afterwards does not care which of the two
// ran.
bool marksFromRecording(const Job& job, const Request& r, Marks& marks, std::string& error) {
  std::string side;
  double version = 1;
  if (!stringParam(job, "remarkSide", "mix", side, error)) return false;
  if (side != "mix" && side != "left" && side != "right")
    return fail(error, "the tuned render's remark reads the mix, the left or the right, not " + side);
  if (!numberParam(job, "remarkMarks", 1, version, error)) return false;
  if (version != 1 && version != 2)
    return fail(error, "the tuned render's remark names marks of a version this build does not make");
  bool present = false;
  const std::vector<double> f0 = readCurve(job, "remarkF0", present);
  // An empty remarkF0 is accepted and goes on as a valid pointer with length 0; a missing one is
  // refused.
  if (!present) return fail(error, "the tuned render's remark needs remarkF0");
  // The side's floats (with the channels they come from) and its doubles.
  const Audio& recording = job.inputs[1];
  // A stereo recording counts 3 floats and 1 double for each frame, 20 bytes, so a minute at 48000
  // Hz asks for 57.6 MB.
  requireRoom(static_cast<double>(recording.frames()) *
              (static_cast<double>(recording.channels.size() + 1) * sizeof(float) + sizeof(double)));
  std::vector<double> samples;
  {
    // The float copy lives only in this block and is freed before the marks are built.
    const std::vector<float> signal = inputSide(job, 1, side);
    samples.assign(signal.begin(), signal.end());
  }
  marks = zent::tune::buildMarks(samples.data(), static_cast<long>(samples.size()), f0.empty() ? kEmpty : f0.data(),
                                 static_cast<long>(f0.size()), static_cast<int>(version), r.sampleRate, r.hop);
  // lag and off are cut to float precision though stored as doubles, while pos keeps its full
  // precision. The plan is made from the rounded values, so leaving this out could change the
  // render.
  for (double& v : marks.lag) v = static_cast<float>(v);
  for (double& v : marks.off) v = static_cast<float>(v);
  job.progress(0.5);
  return true;
}

// The input samples [low, high) of a channel as floats (zeros past its end).
void slice(const std::vector<double>& channel, size_t low, size_t high, std::vector<float>& out) {
  // assign clears what the last chunk left in the reused buffer, so samples past the channel's end
  // read as zero.
  out.assign(high - low, 0.0f);
  const size_t end = std::min(high, channel.size());
  for (size_t i = low; i < end; ++i) out[i - low] = static_cast<float>(channel[i]);
}

// Goes through the chunks in order. For each it works out which input samples the grains need,
// copies just those as floats, renders the chunk and copies it to its place in the output.
// tuneRender must have checked the read range of the whole span first, since this method reports
// no errors.
void renderChunks(const Job& job, const Request& r, const TunePlan& plan, const Curve& gain, bool touchedWhole,
                  JobOutput& out) {
  const Audio& input = job.inputs[0];
  const auto length = static_cast<double>(input.channels[0].size());
  const bool stereo = input.channels.size() >= 2;
  const int core = r.coreNumber();
  const GrainIndex index(plan, r.base);
  const std::vector<double> starts = tuneChunkStarts(index, touchedWhole, r.from, r.to);

  const auto frames = static_cast<size_t>(r.to - r.from);
  out.audio.rate = job.rate;
  out.audio.channels.resize(stereo ? 2 : 1);
  // Output that the renderer does not fill stays silent.
  for (std::vector<double>& channel : out.audio.channels) channel.assign(frames, 0.0);
  std::vector<float> slice0, slice1, out0, out1;
  // At least 1, so that an empty span does not divide by zero.
  const double divisor = std::max(1.0, std::trunc(r.to - r.from));
  // Continues from the progress tuneRender reported after planning, which is higher when the marks
  // had to be found first.
  const double first = r.remark ? 0.6 : 0.2;
  for (size_t i = 0; i < starts.size(); ++i) {
    const double w = starts[i];
    // A chunk ends where the next one starts, and the last ends at the span's end, so there are no
    // gaps or overlaps.
    const double x = i + 1 < starts.size() ? starts[i + 1] : r.to;
    double s = w, e = x;
    // From core 2 on the read range is worked out for an aligned span, while the renderer is still
    // given the chunk's own limits w and x.
    if (core >= 2) zent::tune::alignSpan(s, e, w, x, r.sampleRate);
    double low = s - r.base, high = e - r.base;
    bool touched = false;
    index.readRange(low, high, touched, s, e);
    // high is the last sample read, so one is added to get an end that is itself not read.
    double endExclusive = high + 1;
    if (core == 4) {
      // Core 4 gets a margin of half a millisecond on both sides, and never less than 2 samples:
      // 24 samples at 48000 Hz, 22 at 44100 Hz.
      const double m = std::max(2.0, std::round(r.sampleRate * 0.0005));
      low -= m;
      endExclusive += m;
    }
    // The margin and the grains can reach outside the input. Both ends are brought back inside,
    // because a negative low must not be cast to size_t.
    low = std::trunc(std::max(low, 0.0));
    endExclusive = std::trunc(std::min(endExclusive, length));
    const auto from = static_cast<size_t>(low);
    // If the whole range lies past the input's end, this gives an empty slice instead of a
    // negative length.
    const auto to = static_cast<size_t>(std::max(endExclusive, low));
    slice(input.channels[0], from, to, slice0);
    if (stereo) slice(input.channels[1], from, to, slice1);
    // low + r.base tells the renderer where the slice's first sample lies in the recording, since
    // the plan and the chunk limits use those positions.
    zent::tune::renderTune(slice0.data(), stereo ? slice1.data() : nullptr, static_cast<long>(to - from), plan,
                           gain.data(), gain.size(), low + r.base, w, x, r.hop, r.sampleRate, out0, out1, core);
    const auto at = static_cast<size_t>(w - r.from);
    // The copy is limited by the chunk, by the room left in the output and by what the renderer
    // returned.
    const auto count = std::min(static_cast<size_t>(x - w), frames - at);
    std::copy_n(out0.begin(), std::min(count, out0.size()), out.audio.channels[0].begin() + static_cast<long>(at));
    if (stereo)
      std::copy_n(out1.begin(), std::min(count, out1.size()), out.audio.channels[1].begin() + static_cast<long>(at));
    // With a span of 100000 samples and a start of 0.2, a chunk ending at 50000 reports 0.6.
    job.progress(first + (1 - first) * (x - r.from) / divisor);
  }
}

// The order is request, marks, curves, plan, range checks, render. Everything that can be refused
// with a message is refused before the output is allocated.
bool tuneRender(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.empty() || job.inputs.size() > 2)
    return fail(error, "a tuned render takes one input (and the file's channels with its remark)");
  if (job.inputs[0].channels.empty()) return fail(error, "a tuned render needs a channel of audio");
  Request r;
  if (!readRequest(job, r, error) || !checkRequest(job, r, error)) return false;
  job.progress(0);

  Marks marks;
  if (!(r.remark ? marksFromRecording(job, r, marks, error) : marksFromBlob(job, r.count, marks, error)))
    return false;

  // These must stay alive until the render is over, as the planner and the renderer are given
  // pointers into them.
  Curve keep, ratio, formant, gain, f0;
  keep.values = readCurve(job, "keep", keep.present);
  ratio.values = readCurve(job, "ratio", ratio.present);
  formant.values = readCurve(job, "formant", formant.present);
  gain.values = readCurve(job, "gain", gain.present);
  f0.values = readCurve(job, "f0", f0.present);
  for (const auto& [name, curve] : {std::pair<const char*, const Curve*>{"ratio", &ratio},
                                    {"formant", &formant}, {"gain", &gain}, {"f0", &f0}, {"keep", &keep}}) {
    // Missing and empty curves pass, having no values to test.
    if (!curveIsFinite(error, name, curve->values.data(), curve->values.data() + curve->values.size())) return false;
  }
  // gain is left out because it plays no part in the plan; it goes straight to the renderer.
  zent::tune::TuneCurves curves;
  curves.ratio = ratio.view();
  curves.formant = formant.view();
  curves.f0 = f0.view();
  curves.keep = keep.view();
  TunePlan plan;
  zent::tune::findChangedSpans(plan, marks, curves, r.coreNumber(), r.sampleRate, r.hop);
  job.progress(r.remark ? 0.6 : 0.2);

  const Audio& input = job.inputs[0];
  const auto length = static_cast<double>(input.channels[0].size());
  // The second test is negated so that a NaN reach is refused too.
  if (length > kMaxCoreLength || !((std::ceil(plan.reach) + 2) * 4 + 8 + kTuneChunk < kMaxCoreLength))
    return fail(error, "the tuned render's span is longer than the core renders");

  // The read range is checked once for the whole span, so that renderChunks can cut its slices
  // without failing halfway.
  double s = r.from, e = r.to;
  if (r.core >= 2) zent::tune::alignSpan(s, e, r.from, r.to, r.sampleRate);
  double low = 0, high = 0;
  bool touched = false;
  // Reads before the input's start are refused, and reads past its end are allowed up to the
  // slack. From core 2 on, the aligned span itself must also lie within the input.
  if (!grainReadRange(plan, low, high, touched, r.base, s, e) || low < 0 || high >= length + kReadSlack ||
      (r.core >= 2 && (r.base > s || e - r.base > length)))
    return fail(error, kOutside);

  // The render in double and the floats the command writes from it.
  requireRoom(static_cast<double>(input.channels.size() >= 2 ? 2 : 1) * (r.to - r.from) * kOutputSampleBytes);
  renderChunks(job, r, plan, gain, touched, out);
  job.progress(1);
  return true;
}

}  // namespace

// std::invalid_argument is caught inside the memory guard and its text becomes the job's error;
// other exceptions pass on to catchingMemory.
bool runTuneRender(const Job& job, JobOutput& out, std::string& error) {
  return catchingMemory("there is not enough memory for this tuned render", error, [&] {
    try {
      return tuneRender(job, out, error);
    } catch (const std::invalid_argument& e) {
      return fail(error, e.what());
    }
  });
}

}  // namespace zent::engine::jobs
