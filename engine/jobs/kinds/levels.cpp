// "levels": a stereo signal summary, a waveform overview, peaks of frame
// ranges read as a mono track plays them, and peaks of blocks inside ranges.
#include <algorithm>
#include <cmath>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

namespace {

using Channels = std::vector<std::vector<float>>;

// Frames per window of the signal summary; signalSummary derives its list size from the same 1024,
// so the two must change together.
constexpr size_t kWindow = 1024;
constexpr double kMaxBuckets = 1000000;
constexpr double kMaxBlock = 16777216;
// The overview looks at one frame in eight, counted from each bucket's start, so it can miss a
// peak that the signal and peaks members report.
constexpr size_t kOverviewStride = 8;

float magnitude(float x) { return std::fabs(x); }

// The K largest values in descending order; unfilled places hold 0.
class TopList {
 public:
  explicit TopList(size_t size) : values_(size, 0.0) {}
  // Keeps the list sorted and its length fixed: the new value goes in after any equal ones and the
  // smallest drops off the end. With 5, 3, 0 held, inserting 4 gives 5, 4, 3. NaN would break the
  // order; signalSummary passes only finite window peaks.
  void insert(double v) {
    if (values_.empty() || v <= values_.back()) return;
    const auto at = std::upper_bound(values_.begin(), values_.end(), v, std::greater<double>());
    values_.insert(at, v);
    values_.pop_back();
  }
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<double> values_;
};

// Measures window by window for two channels, both of which must hold at least the given number of
// frames. One channel fills only peakL, leaving sounding at 0 and the lists empty; any other count
// leaves every level at 0.
std::string signalSummary(const Channels& channels, size_t frames, double silent) {
  double peakL = 0, peakR = 0, difference = 0;
  int64_t sounding = 0;
  std::string tops = ",\"topL\":[],\"topR\":[],\"topD\":[]";
  if (channels.size() == 2) {
    // One place for each full thousand windows, plus three. 10,240,000 frames make 10,000 windows,
    // so the lists hold 10 + 3 = 13 values, and a very short input still has three.
    const size_t k = (frames + 1023) / 1024000 + 3;
    TopList topL(k), topR(k), topD(k);
    const float* l = channels[0].data();
    const float* r = channels[1].data();
    for (size_t first = 0; first < frames; first += kWindow) {
      const size_t end = std::min(first + kWindow, frames);
      float cL = 0, cR = 0, cD = 0;
      for (size_t i = first; i < end; ++i) {
        const float a = magnitude(l[i]), b = magnitude(r[i]), d = magnitude(l[i] - r[i]);
        // The comparison already drops NaN, so the finite test is there to keep an infinite sample
        // from becoming the peak.
        if (a > cL && std::isfinite(a)) cL = a;
        if (b > cR && std::isfinite(b)) cR = b;
        if (d > cD && std::isfinite(d)) cD = d;
      }
      peakL = std::max<double>(peakL, cL);
      peakR = std::max<double>(peakR, cR);
      difference = std::max<double>(difference, cD);
      // One channel reaching the silent level is enough for the window to count. The three lists
      // then take values from the same windows but are sorted separately, so equal places in them
      // need not come from one window.
      if (cL >= silent || cR >= silent) {
        ++sounding;
        topL.insert(cL);
        topR.insert(cR);
        topD.insert(cD);
      }
    }
    tops = ",\"topL\":" + writeNumberArray(topL.values()) + ",\"topR\":" + writeNumberArray(topR.values()) +
           ",\"topD\":" + writeNumberArray(topD.values());
  } else if (channels.size() == 1) {
    for (const float x : channels[0]) {
      const float a = magnitude(x);
      if (a > peakL && std::isfinite(a)) peakL = a;
    }
  }
  return "{\"channels\":" + std::to_string(channels.size()) + ",\"frames\":" + std::to_string(frames) +
         ",\"peakL\":" + jsonNumber(peakL) + ",\"peakR\":" + jsonNumber(peakR) + ",\"difference\":" +
         jsonNumber(difference) + ",\"sounding\":" + std::to_string(sounding) + tops + "}";
}

// Whole-number division sets the bucket width: 1005 frames in 100 buckets gives 10 frames each,
// and the last 5 fall in no bucket. With fewer frames than buckets the width is 1 and the buckets
// past the end stay 0.
std::vector<double> overviewBuckets(const Channels& channels, size_t frames, size_t buckets) {
  const size_t per = std::max<size_t>(frames / buckets, 1);
  std::vector<double> values(buckets, 0.0);
  for (size_t b = 0; b < buckets && b * per < frames; ++b) {
    const size_t end = std::min(b * per + per, frames);
    float peak = 0;
    for (const std::vector<float>& channel : channels) {
      for (size_t i = b * per; i < end; i += kOverviewStride) peak = std::max(peak, magnitude(channel[i]));
    }
    // Overs are cut to 1 here, while the signal summary and the range peaks report them as they
    // are.
    values[b] = std::min(peak, 1.0f);
  }
  return values;
}

// [a, b) of the input for a range: floor of from, ceil of to, clamped to the
// input; false when empty or a bound is NaN.
bool clampRange(double from, double to, size_t frames, size_t& a, size_t& b) {
  // Infinite bounds are allowed and are clamped below; only NaN has no usable order. For example,
  // 10.7 to 12.2 becomes frames 10 up to but not including 13.
  if (std::isnan(from) || std::isnan(to)) return false;
  const double end = std::min(std::ceil(to), static_cast<double>(frames));
  const double start = std::max(std::floor(from), 0.0);
  if (!(end > start)) return false;
  // The conversion comes after the clamping because only then are both values known to lie from 0
  // to frames, where a size_t can hold them. On a false return a and b keep what the caller put in
  // them.
  a = static_cast<size_t>(start);
  b = static_cast<size_t>(end);
  return true;
}

// The largest magnitude of f(i) over [a, b), NaN skipped.
template <typename Sample>
float peakOf(size_t a, size_t b, Sample sample) {
  float peak = 0;
  // The running peak must stay the first argument: std::max returns its first argument when the
  // comparison with NaN is false, and that is what skips the NaN.
  for (size_t i = a; i < b; ++i) peak = std::max(peak, magnitude(sample(i)));
  return peak;
}

// The bounds are taken from the first channel by the callers, so every other channel must be at
// least as long.
float channelsPeak(const Channels& channels, size_t a, size_t b) {
  float peak = 0;
  for (const std::vector<float>& channel : channels)
    peak = std::max(peak, peakOf(a, b, [&](size_t i) { return channel[i]; }));
  return peak;
}

// How a mono track reads a range: 0 every channel, 1 folded to one, 2 the
// first channel, 3 the second.
float rangePeak(const Channels& channels, int fold, double from, double to) {
  size_t a = 0, b = 0;
  if (channels.empty() || !clampRange(from, to, channels[0].size(), a, b)) return 0;
  const size_t count = channels.size();
  // A mono input is read directly whatever its fold, so the code below can rely on a second
  // channel.
  if (fold == 0 || count < 2) return channelsPeak(channels, a, b);
  const float* c0 = channels[0].data();
  const float* c1 = channels[1].data();
  if (fold == 2) return peakOf(a, b, [&](size_t i) { return c0[i]; });
  if (fold == 3) return peakOf(a, b, [&](size_t i) { return c1[i]; });
  // The channels are summed before the magnitude is taken, so opposite signals cancel: 0.8 and
  // -0.8 give a peak of 0, where fold 0 would give 0.8.
  if (count == 2)
    return peakOf(a, b, [&](size_t i) { return static_cast<float>(0.5 * c0[i] + 0.5 * c1[i]); });
  if (count == 4) {
    const float* c2 = channels[2].data();
    const float* c3 = channels[3].data();
    return peakOf(a, b, [&](size_t i) {
      return static_cast<float>(0.25 * (static_cast<double>(c0[i]) + c1[i] + c2[i] + c3[i]));
    });
  }
  // The channel at index 3 takes no part in this fold. The weights add up to about 3.41, so five
  // channels at full scale give a peak well above 1.
  if (count == 6) {
    const float* c2 = channels[2].data();
    const float* c4 = channels[4].data();
    const float* c5 = channels[5].data();
    return peakOf(a, b, [&](size_t i) {
      return static_cast<float>(0.7071067811865476 * (static_cast<double>(c0[i]) + c1[i]) + c2[i] +
                                0.5 * (static_cast<double>(c4[i]) + c5[i]));
    });
  }
  // Three, five or more than six channels have no fold formula here and are read as their first
  // channel.
  return peakOf(a, b, [&](size_t i) { return c0[i]; });
}

struct RangePair {
  const JobArray* from = nullptr;
  const JobArray* to = nullptr;
  size_t length = 0;
};

// Both lists missing is a valid request for nothing: the pointers stay null, the length is 0 and
// true is returned. One list alone, or two of different lengths, is refused, so later code may
// test only the from pointer and index both lists.
bool checkRangePair(const Job& job, const char* fromName, const char* toName, RangePair& pair, std::string& error) {
  pair.from = findArray(job, fromName);
  pair.to = findArray(job, toName);
  const bool both = pair.from && pair.to && arrayLength(*pair.from) == arrayLength(*pair.to);
  if (!both && (pair.from || pair.to)) {
    error = std::string("the job's ") + fromName + " and " + toName + " are not two lists of one length";
    return false;
  }
  pair.length = both ? arrayLength(*pair.from) : 0;
  return true;
}

struct Request {
  bool signal = false;
  double silent = 0;
  double overview = 0;
  double block = 0;
  RangePair peaks;
  const JobArray* folds = nullptr;
  RangePair blocks;
};

// Fills the request and refuses anything the measuring code could not index, convert or divide by,
// so that the functions after it need no checks of their own.
bool readRequest(const Job& job, Request& q, std::string& error) {
  if (!boolParam(job, "signal", false, q.signal, error) || !numberParam(job, "silent", 0, q.silent, error) ||
      !numberParam(job, "overview", 0, q.overview, error) || !numberParam(job, "block", 0, q.block, error))
    return false;
  // A missing silent would read as the default 0, so its presence is looked up separately to give
  // it a sentence of its own.
  if (q.signal && !jsonMember(job.params, "silent")) {
    error = "the job's signal needs silent, a level above zero";
    return false;
  }
  if (q.signal && !(std::isfinite(q.silent) && q.silent > 0)) {
    error = "the job's silent is not a level above zero";
    return false;
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well; the
  // floor test then refuses fractions. 0 means no overview.
  if (!(q.overview >= 0 && q.overview <= kMaxBuckets) || q.overview != std::floor(q.overview)) {
    error = "the job's overview is not a whole number of buckets from 0 to 1,000,000";
    return false;
  }
  if (!checkRangePair(job, "peakFrom", "peakTo", q.peaks, error) ||
      !checkRangePair(job, "blockFrom", "blockTo", q.blocks, error))
    return false;
  q.folds = findArray(job, "peakFold");
  // Folds must come with the peak ranges and never without them, one for each, because runLevels
  // reads all three lists with one index.
  if ((q.folds != nullptr) != (q.peaks.from != nullptr) || (q.folds && arrayLength(*q.folds) != q.peaks.length)) {
    error = "the job's peakFold is not one fold for each range";
    return false;
  }
  for (size_t i = 0; q.folds && i < q.peaks.length; ++i) {
    const double fold = arrayValue(*q.folds, i);
    // Holding folds to these four values makes the later conversion to int exact.
    if (fold != 0 && fold != 1 && fold != 2 && fold != 3) {
      error = "a range's fold is not one a mono track plays";
      return false;
    }
  }
  // The block size matters only when block ranges are given, so otherwise it goes unchecked. Its
  // lower limit of 1 keeps rangeBlocks from dividing by zero and blockPeaks from looping without
  // end.
  if (q.blocks.from && (!(q.block >= 1 && q.block <= kMaxBlock) || q.block != std::floor(q.block))) {
    error = "the job's block is not a whole number of frames from 1";
    return false;
  }
  return true;
}

void appendMember(std::string& text, const char* name, const std::string& value) {
  // The text begins as a lone opening brace, so more than one character means that a member is
  // already there and a comma is needed.
  if (text.size() > 1) text.push_back(',');
  text += std::string("\"") + name + "\":" + value;
}

// The blocks of range r of an input of `frames`; its bounds in a and b.
size_t rangeBlocks(const Request& q, size_t r, size_t frames, size_t& a, size_t& b) {
  if (!clampRange(arrayValue(*q.blocks.from, r), arrayValue(*q.blocks.to, r), frames, a, b)) return 0;
  const size_t block = static_cast<size_t>(q.block);
  // Rounds up so that a short last block counts: 2500 frames in blocks of 1024 gives 3523 / 1024 =
  // 3, the last block holding 452 frames.
  return (b - a + block - 1) / block;
}

// The blocks of all ranges, each made a sample of the job's audio.
double blockTotal(const Request& q, size_t frames) {
  // Summed as double so that many overlapping ranges, each counted in full, cannot wrap the total
  // before the memory check sees it.
  double total = 0;
  size_t a = 0, b = 0;
  for (size_t r = 0; q.blocks.from && r < q.blocks.length; ++r) total += static_cast<double>(rangeBlocks(q, r, frames, a, b));
  return total;
}

// Block counts per range; the peaks of all blocks go to `peaks`.
std::vector<double> blockPeaks(const Channels& channels, const Request& q, std::vector<double>& peaks) {
  const size_t frames = channels.empty() ? 0 : channels[0].size();
  const size_t block = static_cast<size_t>(q.block);
  std::vector<double> counts;
  for (size_t r = 0; r < q.blocks.length; ++r) {
    size_t a = 0, b = 0;
    // An empty range still adds a count of 0, which keeps the counts in step with the ranges. Its
    // a and b stay 0, so the loop below does not run.
    counts.push_back(static_cast<double>(rangeBlocks(q, r, frames, a, b)));
    for (size_t start = a; start < b; start += block) peaks.push_back(channelsPeak(channels, start, std::min(start + block, b)));
  }
  return counts;
}

}  // namespace

// Validates the whole request before measuring, then writes only the members that were asked for.
// Block peaks are split in two: their counts go into the result text and the peaks themselves into
// the output audio.
bool runLevels(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a measurement of levels takes one input";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = inputRateMismatch(job, 0);
    return false;
  }
  Request q;
  if (!readRequest(job, q, error)) return false;
  const size_t inputFrames = job.inputs[0].channels.empty() ? 0 : job.inputs[0].channels[0].size();
  // Checked before the input is converted, on the number of block peaks that will become output
  // samples; the lists in the result text are not part of the sum.
  if (!fitsInMemory(blockTotal(q, inputFrames) * kOutputSampleBytes)) {
    error = "there is not enough memory for this job";
    return false;
  }

  job.progress(0);
  const Channels channels = inputChannels(job, 0);
  const size_t frames = channels.empty() ? 0 : channels[0].size();
  std::string text = "{";
  if (q.signal) appendMember(text, "signal", signalSummary(channels, frames, q.silent));
  job.progress(0.5);
  if (q.overview > 0)
    appendMember(text, "overview", writeNumberArray(overviewBuckets(channels, frames, static_cast<size_t>(q.overview))));
  if (q.peaks.from) {
    std::vector<double> peaks;
    // The list of peaks keeps the order of the ranges, with 0 for a range that is empty or lies
    // outside the input.
    for (size_t i = 0; i < q.peaks.length; ++i)
      peaks.push_back(rangePeak(channels, static_cast<int>(arrayValue(*q.folds, i)), arrayValue(*q.peaks.from, i),
                                arrayValue(*q.peaks.to, i)));
    appendMember(text, "peaks", writeNumberArray(peaks));
  }
  if (q.blocks.from) {
    std::vector<double> peaks;
    peaks.reserve(static_cast<size_t>(blockTotal(q, frames)));
    appendMember(text, "blocks", writeNumberArray(blockPeaks(channels, q, peaks)));
    // With no blocks at all the output gets no channel, while the blocks member still lists a 0
    // for each range.
    if (!peaks.empty()) {
      out.audio.rate = job.rate;
      out.audio.channels.push_back(std::move(peaks));
    }
  }
  out.result = text + "}";
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
