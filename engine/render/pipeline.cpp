// deliverHeld: gain stage, format rules, encoding, container, read-back.
#include "engine/render/pipeline.h"

#include <cmath>

#include "engine/delivery/lossy.h"
#include "engine/delivery/tag_blocks.h"
#include "engine/foundations/audio/wav_writer.h"
#include "engine/foundations/loudness/fine_true_peak.h"
#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/memory/memory_limit.h"
#include "engine/render/adm_writer.h"
#include "engine/render/aiff_writer.h"
#include "engine/render/bext_chunk.h"
#include "engine/render/flac_writer.h"
#include "engine/render/limiter_pass.h"
#include "engine/render/read_back.h"
#include "engine/render/tags_file.h"
#include "engine/render/wav_delivery.h"
#include "shared/audio/audio_read.h"

namespace zent::engine {
namespace {

// Fixed, so the second encode after a trim starts from the same seed as the first.
constexpr uint32_t kDitherSeed = 2654435769u;

void report(const DeliveryProgress& progress, double fraction, const char* stage) {
  if (progress) progress(fraction, stage);
}

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

bool measureBytes(const std::vector<uint8_t>& wav, LoudnessReport& out, std::string& error) {
  std::string reason;
  if (!measureWavLoudness(wav.data(), wav.size(), out, reason, TruePeakMeter::kFine))
    return fail(error, "the file could not be read back: " + reason);
  return true;
}

// The loudness gain refined on the block powers until the predicted
// integrated loudness is within 0.05 LU of the target.
double refineGain(const std::vector<double>& powers, double g, double target) {
  // Integrated loudness is gated: a gain can lift quiet blocks over the absolute gate, so the
  // result need not move by exactly the gain. Hence the prediction is checked and corrected.
  double err = target - integratedAfterGain(powers, g);
  if (std::fabs(err) <= 0.05 || !std::isfinite(err)) return g;
  double best = g, bestErr = std::fabs(err), base = g;
  // Each step adds the remaining error to the last candidate: if g predicts -14.3 for a target of
  // -14, the next try is g + 0.3. The steps go on from the latest candidate even when it is worse,
  // but only an improvement replaces `best`.
  for (int i = 0; i < 4; ++i) {
    const double candidate = base + err;
    const double newErr = target - integratedAfterGain(powers, candidate);
    if (std::fabs(newErr) < bestErr) {
      best = candidate;
      bestErr = std::fabs(newErr);
    }
    if (bestErr <= 0.05 || !std::isfinite(newErr)) break;
    base = candidate;
    err = newErr;
  }
  return best;
}

// Hands the audio to capTruePeak after the "limit" report.
bool capped(Audio& audio, const DeliverySettings& s, double truePeak, LimitedAudio& held, std::string& error,
            const DeliveryProgress& progress) {
  report(progress, 0.86, "limit");
  return capTruePeak(audio, s.renderWas32, held, error, s.ceiling, truePeak);
}

// The gain stage: `audio` (consumed) becomes the held result.
bool gainStage(Audio& audio, const DeliverySettings& s, Delivery& d, LimitedAudio& held, std::string& error,
               const DeliveryProgress& progress) {
  held = LimitedAudio{};
  // A given gain takes precedence: with it, any normalize mode only caps the peak, and no loudness
  // target is set.
  if (s.gainGiven) {
    if (s.measure) {
      report(progress, 0.84, "measure");
      d.before = measureLoudness(audio, nullptr, TruePeakMeter::kFine);
    }
    // Skipping a gain of 0 keeps the samples exactly as they are, without the rounding to single
    // precision.
    if (s.gain != 0.0) scaleAudio(audio, s.gain, s.renderWas32);
    d.gainDb = s.gain;
    // The peak is measured after the gain, since that is the signal the cap has to judge.
    if (s.normalize != 0) return capped(audio, s, measureFineTruePeak(audio), held, error, progress);
    held.audio = std::move(audio);
    return true;
  }
  held.audio = std::move(audio);
  if (s.normalize == 0 && !s.measure) return true;
  Audio& a = held.audio;
  report(progress, 0.84, "measure");
  std::vector<double> powers;
  // The block powers are collected only for mode 1, the one that refines a gain on them.
  d.before = measureLoudness(a, s.normalize == 1 ? &powers : nullptr, TruePeakMeter::kFine);
  const double limit = peakAim(s.ceiling);
  if (s.normalize == 2) {
    // Silence has a peak of minus infinity, which would give an infinite gain, so it is left
    // unscaled.
    if (std::isfinite(d.before.truePeak)) {
      // The gain goes both ways: with a ceiling of -1 the limit is -1.1, so a peak of -4 is raised
      // by 2.9 dB and a peak of 0 is cut by 1.1 dB.
      const double g = limit - d.before.truePeak;
      scaleAudio(a, g, s.renderWas32);
      d.gainDb = g;
    }
    return true;
  }
  if (s.normalize != 1) return true;
  d.targetSet = true;
  d.target = s.target;
  // Moved out again because capTruePeak and limitToTarget take their input and fill `held`
  // themselves; the plain-gain branches put it back at the end.
  Audio in = std::move(a);
  // Without a finite loudness there is no gain to compute, so only the peak is capped.
  // settleStatus leaves this status alone.
  if (!std::isfinite(d.before.integrated)) {
    d.status = "unmeasurable";
    return capped(in, s, d.before.truePeak, held, error, progress);
  }
  // Provisional: settleStatus decides once the written file has been measured.
  d.status = "missed";
  double g = s.target - d.before.integrated;
  // Refining is worth it only if the plain gain fits under the limit. The refined gain may be
  // higher, so the test is repeated below: a peak of -6 with a gain of 4.5 fits under -1.1, but
  // refined to 5.0 it does not and goes to the limiter.
  if (limit >= d.before.truePeak + g) g = refineGain(powers, g, s.target);
  // Releases the block powers before the limiter passes, which hold several copies of the audio.
  powers = {};
  if (limit >= d.before.truePeak + g) {
    scaleAudio(in, g, s.renderWas32);
    d.gainDb = g;
  } else if (in.channels.size() >= 3) {
    // A bed is brought to its peak, not to the target; it is not limited.
    const double bedGain = limit - d.before.truePeak;
    scaleAudio(in, bedGain, s.renderWas32);
    d.gainDb = bedGain;
  } else {
    TargetSearch search;
    // Up to five passes move the progress from 0.858 to 0.89, so it stays below the 0.9 of the
    // write stage.
    const auto passStarted = [&progress](int32_t pass) { report(progress, 0.85 + 0.008 * pass, "limit"); };
    if (!limitToTarget(in, g, s.target, s.ceiling, d.before.truePeak, s.renderWas32, passStarted, held, search,
                       error))
      return false;
    d.passes = search.passes;
    d.driveDb = search.driveDb;
    d.gainDb = g + search.driveDb;
    // limitToTarget has already filled `held`; falling through would replace it with the emptied
    // input.
    return true;
  }
  held.audio = std::move(in);
  return true;
}

bool formatRules(const Audio& audio, const DeliverySettings& s, std::string& error) {
  const size_t n = audio.channels.size();
  if (s.format == kAdm) {
    if (n != 6 && n != 8 && n != 12)
      return fail(error, "an ADM BWF holds an immersive bed (5.1, 7.1 or 7.1.4): export a stereo mix as WAV or BWF");
    // Bits is an index into kBitDepths, where 1 stands for 24.
    if (s.bits != 1) return fail(error, "an ADM BWF is written as 24-bit PCM");
    if (audio.rate != 48000 && audio.rate != 96000)
      return fail(error, "an ADM BWF is written at 48 or 96 kHz: set the file's rate to 48 kHz");
  }
  if (n >= 3 && (!isPcmFormat(s.format) || s.format == kAiff))
    return fail(error, std::string("an immersive bed cannot be written as ") + formatName(s.format) +
                           ": choose WAV, BWF or FLAC, or its stereo fold-down");
  return true;
}

// Encodes the held audio, with the measured branch's one trim and re-encode
// when the written file is over (overCeiling).
bool encode(Audio& audio, const DeliverySettings& s, Delivery& d, std::vector<uint8_t>& wav, double& trim,
            std::string& error, const DeliveryProgress& progress) {
  // Indexes 0 and 1 are the 16 and 24-bit depths; overs are counted only for these and reported as
  // 0 for the other depths.
  const bool integer = s.bits == 0 || s.bits == 1;
  const bool measured = s.normalize != 0 || s.measure;
  // Runs at most twice: the second round returns whatever it measures, so a file still over is
  // reported through d.over, not trimmed again.
  for (bool first = true;;) {
    d.overs = integer ? static_cast<uint64_t>(countOvers(audio)) : 0;
    report(progress, 0.9, "write");
    if (!encodeWav(audio, s.bits, s.dither, kDitherSeed, wav, error)) return false;
    // Without measuring, d.after stays unset; wrapAndCheck fills it later for the formats that
    // need it.
    if (!measured) return true;
    report(progress, 0.94, "check");
    if (!measureBytes(wav, d.after, error)) return false;
    d.afterMeasured = true;
    d.over = s.normalize != 0 && overCeiling(d.after.truePeak, s.ceiling);
    if (!(first && d.over && std::isfinite(d.after.truePeak))) return true;
    // With a ceiling of -1, a file counts as over above -1.05. One that reads -0.98 is cut by 0.12
    // dB, aiming at -1.1 and not just at the threshold, so that the second encode has some room.
    const double t = d.after.truePeak - peakAim(s.ceiling);
    // The trim is applied to the held samples, not to the encoded ones, so the second file is
    // quantized once like the first.
    scaleAudio(audio, -t, s.renderWas32);
    trim += t;
    first = false;
  }
}

// Indexed by DeliverySettings::bits; the order must match the meaning of that index.
const int32_t kBitDepths[] = {16, 24, 32, 64};

// An ADM file holds a masked 7.1 bed's side pair before its rear pair: put
// the channels read back into the WAV's order. Always true.
bool inWavOrder(Audio& back, const std::vector<uint8_t>& wav, int32_t format) {
  WavView view;
  std::string ignored;
  if (format != kAdm || !readWavView(wav.data(), wav.size(), view, ignored)) return true;
  const int32_t n = static_cast<int32_t>(back.channels.size());
  std::vector<std::vector<double>> ordered(back.channels.size());
  // Channel i of the ADM file moves to the WAV position it was taken from. The mapping must be one
  // to one, or a position would stay empty and the comparison would fail.
  for (int32_t i = 0; i < n; ++i) ordered[admSourceChannel(n, view.channelMask, i)] = std::move(back.channels[i]);
  back.channels = std::move(ordered);
  return true;
}

// The container around the WAV bytes, then the read-back. On success the
// file replaces the WAV bytes.
bool wrapAndCheck(std::vector<uint8_t>& wav, const DeliverySettings& s, Delivery& d, int32_t channels,
                  std::string& error) {
  std::vector<uint8_t> file, id3;
  std::vector<Chunk> trailing;
  const bool riff = s.format == kWav || s.format == kBwf;
  // Only the RIFF and AIFF files use the ID3 tag built here. FLAC gets Vorbis comments, and the
  // ADM writer is handed the tags directly.
  if ((riff || s.format == kAiff) && hasTags(s.tags)) {
    if (!buildId3v2Tag(s.tags, s.encoderText, id3, error)) return false;
    if (riff) {
      std::vector<uint8_t> info = buildInfoList(s.tags, s.encoderText);
      if (!info.empty()) trailing.push_back(std::move(info));
      if (!id3.empty()) trailing.push_back(id3Chunk(id3));
    }
  }
  if (s.format == kBwf) {
    // The bext chunk is built from the measured loudness, so a BWF is measured here when the
    // encode did not do it. The same holds for the ADM branch below.
    if (!d.afterMeasured) {
      if (!measureBytes(wav, d.after, error)) return false;
      d.afterMeasured = true;
    }
    WavView view;
    if (!readWavView(wav.data(), wav.size(), view, error)) return false;
    const std::vector<Chunk> leading{buildBextChunk(s.tags.broadcast, d.after, static_cast<int32_t>(view.rate),
                                                    kBitDepths[s.bits], channels, s.encoderText, s.encodeTime)};
    if (!rewrapWav(wav, leading, trailing, file, error)) return false;
  } else if (s.format == kAiff) {
    if (!writeAiff(wav, s.tags, id3, file, error)) return false;
  } else if (s.format == kAdm) {
    if (!d.afterMeasured) {
      if (!measureBytes(wav, d.after, error)) return false;
      d.afterMeasured = true;
    }
    if (!writeAdmBwf(wav, d.after, s.tags, file, error)) return false;
  } else if (s.format == kFlac) {
    if (!writeFlac(wav, buildVorbisComments(s.tags, s.encoderText), file, error)) return false;
  } else if (s.format != kWav) {
    return fail(error, std::string("this build cannot write ") + formatName(s.format) + " files");
  } else if (trailing.empty()) {
    return true;  // a WAV without tags is the encoder's output itself
  } else if (!rewrapWav(wav, {}, trailing, file, error)) {
    return false;
  }
  Audio back;
  std::string reason;
  // FLAC is checked by its own verifier. The other files are decoded, put into WAV order and then
  // compared with the WAV bytes; the chain depends on this order, as each step uses what the one
  // before left in `back`.
  const bool same = s.format == kFlac ? verifyFlac(file, wav, reason)
                                      : readAudioMemory(file.data(), file.size(), back, reason, memoryRoom()) &&
                                            inWavOrder(back, wav, s.format) && compareReadBack(wav, back, reason);
  if (!same)
    return fail(error, std::string("the ") + formatName(s.format) + " file did not read back as written: " + reason);
  // The WAV bytes are the reference for the check, so they are replaced only after it has passed.
  wav = std::move(file);
  return true;
}

// A loudness target is reached when the written file measures within 0.1 LU.
void settleStatus(Delivery& d) {
  // For a target of -14, a file at -14.08 is "reached" and one at -14.2 is "missed". A target is
  // set only in normalize mode 1, where the file has always been measured by now. A loudness that
  // is not finite counts as missed.
  if (d.targetSet && std::string(d.status) != "unmeasurable")
    d.status = std::fabs(d.after.integrated - d.target) <= 0.1 ? "reached" : "missed";
}

// MP3 and AAC: the lossy writer encodes and reads its file back.
bool deliverLossy(Audio& held, const DeliverySettings& s, Delivery& d, double heldTrim, std::string& error,
                  const DeliveryProgress& progress) {
  report(progress, 0.9, "write");
  LossyFile file;
  // A rate of 0 or less selects the format's own default.
  const int32_t kbps = s.kbps > 0 ? s.kbps : lossyBitRate(s.format);
  if (!writeLossy(held, s.format, kbps, s.vbr, s.tags, s.encoderText, file, error)) return false;
  report(progress, 0.98, "check");
  d.format = s.format;
  d.frames = static_cast<int64_t>(held.frames());
  d.rate = held.rate;
  d.channels = static_cast<int32_t>(held.channels.size());
  // Releases the samples once the frame count, rate and channel count have been taken from them.
  held = Audio();
  d.bytes = std::move(file.bytes);
  d.after = file.after;
  d.afterMeasured = true;
  d.overs = static_cast<uint64_t>(file.overs);
  // Only the gain stage's trim is reported: a lossy file that measures over is flagged in d.over
  // but not trimmed and encoded again here.
  d.trimDb = heldTrim;
  d.over = s.normalize != 0 && overCeiling(d.after.truePeak, s.ceiling);
  d.codecSet = true;
  d.kbps = file.kbps;
  d.vbr = file.vbr;
  d.delay = file.delay;
  d.truePeak = file.truePeak;
  d.integrated = file.integrated;
  settleStatus(d);
  return true;
}

}  // namespace

bool deliverHeld(Audio& audio, const DeliverySettings& s, Delivery& d, std::string& error,
                 const DeliveryProgress& progress) {
  Audio in;
  in.rate = audio.rate;
  in.channelMask = audio.channelMask;
  // The samples are moved out of the caller's audio, so it is empty afterwards even when a later
  // step fails.
  in.channels = std::move(audio.channels);
  audio.channels.clear();
  LimitedAudio result;
  if (!gainStage(in, s, d, result, error, progress)) return false;
  d.limited = result.limited;
  d.reductionDb = result.reductionDb;
  Audio& held = result.audio;
  // The rules are checked before any encoding, but after the gain stage, so a refused format may
  // leave `d` partly filled.
  if (!formatRules(held, s, error)) return false;
  if (isLossyFormat(s.format)) return deliverLossy(held, s, d, result.trimDb, error, progress);
  if (!isPcmFormat(s.format))
    return fail(error, std::string("this build cannot write ") + formatName(s.format) + " files");
  std::vector<uint8_t> wav;
  double trim = 0.0;
  if (!encode(held, s, d, wav, trim, error, progress)) return false;
  if (!wrapAndCheck(wav, s, d, static_cast<int32_t>(held.channels.size()), error)) return false;
  d.format = s.format;
  d.frames = static_cast<int64_t>(held.frames());
  d.rate = held.rate;
  d.channels = static_cast<int32_t>(held.channels.size());
  // The facts above must be read before this releases the samples.
  held = Audio();
  d.bytes = std::move(wav);
  // Adds the cut made around limiting and the one made after the first encode.
  d.trimDb = result.trimDb + trim;
  settleStatus(d);
  return true;
}

}  // namespace zent::engine
