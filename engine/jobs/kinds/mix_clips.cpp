// "mix-clips": renders a span of timeline from clips of the job's inputs.
#include "engine/jobs/kinds/mix_clips.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/memory/memory_limit.h"
#include "engine/graph/fold.h"
#include "engine/jobs/stretch/interpolated_read.h"
#include "engine/jobs/stretch/stretch_plan.h"

namespace zent::engine::jobs {

namespace {

using Channels = std::vector<std::vector<float>>;

constexpr double kMaxFrames = 4294967295.0;
// The fastest read: about 32 x this many taps per output sample.
constexpr double kMaxStep = 20000;
// A gain at or below this many dB plays as a factor of exactly 0.
constexpr double kSilentGain = -60;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

// The order is a contract with readMixClips, which picks values by position: source is 0 and fold
// is 10. Moving a name here without changing the indices there would mix up the clip's fields.
constexpr const char* kArrayNames[] = {"source",  "origin",      "speed",        "start", "duration", "gain",
                                       "fadeIn",  "fadeOut",     "fadeInShape",  "fadeOutShape", "fold"};
constexpr size_t kArrays = std::size(kArrayNames);

// Unknown shapes are not refused: 0, 2.5 or 7 all become 0, the linear fade.
int32_t shapeOf(double value) {
  return value == std::floor(value) && value >= 1 && value <= 4 ? static_cast<int32_t>(value) : 0;
}

// Each curve rises from 0 to 1 as x goes from 0 to 1, and playClip clamps x to that range. At x =
// 0.5 shapes 1 to 4 give about 0.71, 0.5, 0.25 and 0.75, and linear gives 0.5.
double fadeCurve(int32_t shape, double x) {
  switch (shape) {
    case 1: return maths::sin(x * kHalfPi);
    case 2: return 0.5 - 0.5 * maths::cos(kPi * x);
    case 3: return x * x;
    case 4: return 1 - (1 - x) * (1 - x);
    default: return x;
  }
}

// Each input converted once and each (input, fold) folded once.
class SourceCache {
 public:
  explicit SourceCache(const Job& job) : job_(job) {}

  // The returned reference stays valid while the cache lives, because adding to a std::map does
  // not move its other entries. Sources that need no fold come straight from the converted inputs,
  // without a second copy.
  const Channels& folded(size_t input, int32_t fold) {
    const Channels& channels = converted(input);
    if (fold == 0 || channels.size() < 2) return channels;
    const auto key = std::make_pair(input, fold);
    auto found = folded_.find(key);
    if (found == folded_.end()) found = folded_.emplace(key, foldClipSource(channels, fold)).first;
    return found->second;
  }

 private:
  // Conversion waits for the first clip that uses an input, so inputs no clip plays cost nothing.
  const Channels& converted(size_t input) {
    auto found = inputs_.find(input);
    if (found == inputs_.end()) found = inputs_.emplace(input, inputChannels(job_, input)).first;
    return found->second;
  }

  const Job& job_;
  std::map<size_t, Channels> inputs_;
  std::map<std::pair<size_t, int32_t>, Channels> folded_;
};

// The start is in seconds and frames is a whole number kept as double. It is also the length of
// left and right once mixClips has filled them.
struct Mix {
  double start = 0;
  double frames = 0;
  std::vector<float> left, right;
};

void playClip(const Job& job, const MixClip& clip, const Channels& source, double sourceRate, Mix& mix, size_t i,
              size_t count) {
  const double rate = job.rate;
  // The clip covers the frames from its start up to, but not including, its end, both rounded up,
  // so clips that meet share no frame and leave no gap. The small tolerance keeps rounding noise
  // from adding a frame: 48000.00000001 becomes 48000, not 48001.
  const double a = std::max(0.0, std::ceil((clip.start - mix.start) * rate - 1e-7));
  const double b = std::min(mix.frames, std::ceil((clip.start + clip.duration - mix.start) * rate - 1e-7));
  const double n = static_cast<double>(count);
  // A clip that lies wholly outside the mix still counts towards the progress.
  if (!(b - a > 0)) {
    job.progress((static_cast<double>(i) + 1) / n);
    return;
  }
  const size_t first = static_cast<size_t>(a);
  const size_t len = static_cast<size_t>(b - a);
  // Seconds into the clip at its first rendered frame. A clip starting at 8 in a mix starting at
  // 10 has t0 = 2; with speed 2 and origin 1 the read then begins 2 * 2 + 1 = 5 seconds into the
  // source.
  const double t0 = mix.start + a / rate - clip.start;
  double position = (clip.speed * t0 + clip.origin) * sourceRate;
  // Rounding in the time arithmetic can miss a whole source frame by a hair; snapping the
  // position, and the step below, keeps a plain copy from becoming an interpolated read.
  if (std::fabs(position - nearestHalfUp(position)) < 1e-4) position = nearestHalfUp(position);
  // Source frames advanced per output frame: speed 1 from a 48000 Hz source into a 96000 Hz mix
  // steps by 0.5. A negative speed steps backwards.
  double step = clip.speed * sourceRate / rate;
  if (std::fabs(step - 1) < 1e-9) step = 1;

  std::vector<float> tempL(len);
  readInterpolated(source[0].data(), source[0].size(), len, tempL.data(), step, position);
  job.progress((static_cast<double>(i) + 0.45) / n);
  std::vector<float> tempR;
  if (source.size() >= 2) {
    tempR.resize(len);
    readInterpolated(source[1].data(), source[1].size(), len, tempR.data(), step, position);
    job.progress((static_cast<double>(i) + 0.9) / n);
  }
  // A one-channel source feeds both sides from the same read. Of a source with more channels only
  // the first two are heard, unless it was folded before.
  const float* right = source.size() >= 2 ? tempR.data() : tempL.data();

  const double level = clip.gain > kSilentGain ? maths::powEs(10, clip.gain / 20) : 0.0;
  // A fade can be no longer than its clip: 5 seconds on a 2 second clip becomes a 2 second fade.
  const double fi = std::min(clip.fadeIn, clip.duration);
  const double fo = std::min(clip.fadeOut, clip.duration);
  for (size_t j = 0; j < len; ++j) {
    double factor = level;
    // Fades follow the clip's own time rather than the rendered part, so a clip cut by the start
    // of the mix enters in the middle of its fade. Where the two fades overlap, their factors
    // multiply.
    const double t = t0 + static_cast<double>(j) / rate;
    if (fi > 0 && t < fi) factor *= fadeCurve(clip.fadeInShape, std::clamp(t / fi, 0.0, 1.0));
    if (fo > 0 && t > clip.duration - fo)
      factor *= fadeCurve(clip.fadeOutShape, std::clamp((clip.duration - t) / fo, 0.0, 1.0));
    float& l = mix.left[first + j];
    float& r = mix.right[first + j];
    // Adds to what the mix already holds, which is how clips overlap and how they land on top of a
    // base.
    l = static_cast<float>(l + tempL[j] * factor);
    r = static_cast<float>(r + right[j] * factor);
  }
  job.progress((static_cast<double>(i) + 1) / n);
}

bool mixClips(const Job& job, Mix& mix, bool base, bool reverse, bool mono, const std::vector<MixClip>& clips,
              JobOutput& out, std::string& error) {
  const size_t frames = static_cast<size_t>(mix.frames);
  if (base) {
    // A job without inputs has no mix so far.
    if (job.inputs.empty() || job.inputs[0].channels.size() != 2 || job.inputs[0].channels[0].size() != frames ||
        job.inputs[0].rate != job.rate) {
      error = "the mix so far is not two channels of the mix's length at its rate";
      return false;
    }
    Channels channels = plainChannels(job.inputs[0]);
    mix.left = std::move(channels[0]);
    mix.right = std::move(channels[1]);
  } else {
    mix.left.assign(frames, 0.0f);
    mix.right.assign(frames, 0.0f);
  }
  job.progress(0);
  {
    // The sources' copies go before the output is widened.
    SourceCache sources(job);
    for (size_t i = 0; i < clips.size(); ++i) {
      const MixClip& clip = clips[i];
      const Channels& source = sources.folded(clip.source, clip.fold);
      playClip(job, clip, source, job.inputs[clip.source].rate, mix, i, clips.size());
    }
  }
  // Turns the finished sum around, base included, so clip times and fades still refer to the mix
  // before it is reversed.
  if (reverse) {
    std::reverse(mix.left.begin(), mix.left.end());
    std::reverse(mix.right.begin(), mix.right.end());
  }
  Channels channels;
  channels.push_back(std::move(mix.left));
  // A mono result is the left side alone; the right side is dropped, not mixed in.
  if (!mono) channels.push_back(std::move(mix.right));
  moveToAudio(channels, job.rate, out.audio);
  return true;
}

// What the mix holds besides its inputs, at the most: its two float channels
// with the float copy of every input a clip plays, one channel of every fold
// of it, and the longest clip's read; then the output's doubles beside the
// floats, and the floats the command writes beside the doubles.
double mixBytes(const Job& job, const Mix& mix, const std::vector<MixClip>& clips) {
  // The two sets mirror SourceCache: an input or a fold used by many clips is held once and so
  // counted once.
  std::set<uint64_t> played;
  std::set<std::pair<uint64_t, int32_t>> folds;
  double copies = 0, longest = 0;
  for (const MixClip& clip : clips) {
    const Audio& input = job.inputs[clip.source];
    const double frames = static_cast<double>(input.frames());
    const bool folded = clip.fold != 0 && input.channels.size() >= 2;
    if (played.insert(clip.source).second)
      copies += static_cast<double>(input.channels.size()) * frames * sizeof(float);
    if (folded && folds.insert({clip.source, clip.fold}).second) copies += frames * sizeof(float);
    // Mirrors playClip, which needs a second temporary channel only for a source still having two
    // or more channels after folding.
    const double reads = !folded && input.channels.size() >= 2 ? 2 : 1;
    const double length = std::min(mix.frames, std::ceil(clip.duration * job.rate) + 1);
    longest = std::max(longest, reads * std::max(length, 0.0) * sizeof(float));
  }
  const double output = 2 * mix.frames * sizeof(float);
  // The larger of two moments, not their sum, because the sources and temporary reads are gone
  // before the output is widened.
  return std::max(output + copies + longest, 2 * mix.frames * kOutputSampleBytes);
}

}  // namespace

// Checks that every array is present and of one length before reading values, then checks each
// clip in turn. On failure clips may hold those read so far, so it is not to be used.
bool readMixClips(const Job& job, bool base, std::vector<MixClip>& clips, std::string& error) {
  const JobArray* arrays[kArrays];
  for (size_t a = 0; a < kArrays; ++a) {
    arrays[a] = findArray(job, kArrayNames[a]);
    if (arrays[a] == nullptr) {
      error = std::string("the mix has no ") + kArrayNames[a] + " for its clips";
      return false;
    }
  }
  const size_t count = arrayLength(*arrays[0]);
  for (const JobArray* array : arrays) {
    if (arrayLength(*array) != count) {
      error = "the mix's clip arrays are not of one length";
      return false;
    }
  }
  clips.clear();
  clips.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    double v[kArrays];
    for (size_t a = 0; a < kArrays; ++a) {
      v[a] = arrayValue(*arrays[a], i);
      // Must come before the conversions to integers below, which have no defined result for NaN
      // or infinity.
      if (!std::isfinite(v[a])) {
        error = std::string("a clip's ") + kArrayNames[a] + " is not a number";
        return false;
      }
    }
    const double source = v[0];
    // With a base, input 0 is the mix so far and sources start at 1. This check also protects the
    // lookup of the input's rate further down.
    if (source != std::floor(source) || source < (base ? 1 : 0) || !(source < static_cast<double>(job.inputs.size()))) {
      error = "a clip's source is not one of the mix's inputs";
      return false;
    }
    const double fold = v[10];
    if (fold != std::floor(fold) || fold < 0 || fold > 3) {
      error = "a clip's fold is not one a mono track plays";
      return false;
    }
    MixClip clip{static_cast<uint64_t>(source), v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                 shapeOf(v[8]), shapeOf(v[9]), static_cast<int32_t>(fold)};
    // The limit applies to the read step, not the speed alone: speed 1000 from 96000 Hz into 48000
    // Hz is a step of 2000. The sign is ignored, so reverse play has the same limit.
    if (std::fabs(clip.speed * job.inputs[clip.source].rate / job.rate) > kMaxStep) {
      error = "a clip's speed is more than the mix can play";
      return false;
    }
    clips.push_back(clip);
  }
  return true;
}

// Any fold other than 0 leaves one channel of a source with two or more. Fold 1 averages a pair,
// hands four or six channels to foldChannels, and takes the first channel for other counts.
Channels foldClipSource(const Channels& channels, int32_t fold) {
  const size_t count = channels.size();
  if (count < 2 || fold == 0) return channels;
  if (fold == 2) return {channels[0]};
  if (fold == 3) return {channels[1]};
  const size_t frames = channels[0].size();
  Channels mono(1, std::vector<float>(frames));
  if (count == 2) {
    for (size_t i = 0; i < frames; ++i)
      mono[0][i] = static_cast<float>(0.5 * channels[0][i] + 0.5 * channels[1][i]);
  } else if (count == 4 || count == 6) {
    std::vector<const float*> in;
    for (const std::vector<float>& channel : channels) in.push_back(channel.data());
    float* to[1] = {mono[0].data()};
    foldChannels(1, in.data(), static_cast<int32_t>(count), static_cast<int64_t>(frames), to);
  } else {
    mono[0] = channels[0];
  }
  return mono;
}

// Settles the span and checks inputs, clips and memory before mixing starts, since mixBytes and
// mixClips index the inputs by the clips' sources without checks of their own.
bool runMixClips(const Job& job, JobOutput& out, std::string& error) {
  Mix mix;
  double end = 0;
  bool reverse = false, mono = false, base = false;
  // A missing start or end becomes NaN and is caught by the finite test below.
  if (!numberParam(job, "start", NAN, mix.start, error) || !numberParam(job, "end", NAN, end, error) ||
      !boolParam(job, "reverse", false, reverse, error) || !boolParam(job, "mono", false, mono, error) ||
      !boolParam(job, "base", false, base, error))
    return false;
  if (!std::isfinite(mix.start) || !std::isfinite(end)) {
    error = "the mix has no start and end";
    return false;
  }
  if (!(end > mix.start)) {
    error = "the mix's end is not after its start";
    return false;
  }
  // The end is rounded to a whole frame count: half a second at 44100 Hz is 22050 frames. A span
  // too short to round up to one frame gives 0, and playClip then skips every clip.
  mix.frames = std::max(0.0, nearestHalfUp((end - mix.start) * job.rate));
  if (!(mix.frames <= kMaxFrames)) {
    error = "the mix is longer than a channel can hold";
    return false;
  }
  // Every input is checked, even one no clip plays; playClip reads the first channel of its source
  // without looking.
  for (const Audio& input : job.inputs) {
    if (input.channels.empty() || input.rate < 1) {
      error = "an input of the mix has no audio";
      return false;
    }
  }
  std::vector<MixClip> clips;
  if (!readMixClips(job, base, clips, error)) return false;
  // Two channels of the mix's length are made whatever "mono" says.
  const char* memory = "there is not enough memory for this mix";
  if (!fitsInMemory(mixBytes(job, mix, clips))) {
    error = memory;
    return false;
  }
  // The estimate above refuses hopeless sizes early; this still turns an allocation that fails
  // during the mix into the same sentence.
  if (!catchingMemory(memory, error,
                      [&] { return mixClips(job, mix, base, reverse, mono, clips, out, error); }))
    return false;
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
