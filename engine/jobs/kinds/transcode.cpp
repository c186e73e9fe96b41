// "transcode": the codec preview. Encodes the master with Opus or AAC at a
// bit rate and decodes it back at once (codec/codec_trip.h); the result
// holds the codec, kbps, rate, packets and bytes. With "probe" it answers
// which of a list of bit rates the codec takes at the job's rate.
#include <cmath>

#include "engine/delivery/aac_encoder.h"
#include "engine/jobs/codec/codec_trip.h"
#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {
namespace {

// The upper limit keeps the later casts to unsigned within range. Zero, fractions, infinities and
// NaN are refused.
bool wholeKbps(double kbps) { return std::isfinite(kbps) && std::floor(kbps) == kbps && kbps >= 1 && kbps <= 100000; }

// Checks the whole list before asking about any rate, so a bad item fails the job instead of
// giving half an answer. A rate the codec refuses is not an error; it is left out of the list.
bool runProbe(const Job& job, const std::string& codec, JobOutput& out, std::string& error) {
  const JsonValue* list = jsonMember(job.params, "kbps");
  if (!list || list->kind != JsonValue::Array || list->items.empty()) {
    error = "a probe names the bit rates it asks about (kbps, a list)";
    return false;
  }
  for (const JsonValue& item : list->items) {
    if (item.kind != JsonValue::Number || !wholeKbps(item.number)) {
      error = "a probe's bit rates are whole numbers of kb/s";
      return false;
    }
  }
  std::vector<double> taken;
  std::string reason;
  for (const JsonValue& item : list->items) {
    std::string why;
    if (codecTakes(codec, job.rate, static_cast<unsigned>(item.number), why)) {
      taken.push_back(item.number);
    } else if (reason.empty()) {
      // The first refusal is kept, and it is reported only if no rate is taken. Opus at 48000 Hz
      // with 4, 64 and 600 answers 64 alone; with 4 and 600 it answers an empty list and the
      // reason "Opus takes 6 to 510 kb/s".
      reason = why;
    }
  }
  out.result = "{\"bitrates\":" + writeNumberArray(taken);
  if (taken.empty()) out.result += ",\"why\":" + jsonQuote(reason.empty() ? "the platform has no encoder for it" : reason);
  out.result += "}";
  job.progress(1);
  return true;
}

}  // namespace

// Both the probe and the real encode ask here, so a rate the probe lists is not refused by this
// check later. Every name other than "opus" is treated as AAC, so callers must check the codec
// name first, as runTranscode does.
bool codecTakes(const std::string& codec, int32_t rate, unsigned kbps, std::string& why) {
  if (codec != "opus") return aacEncoderTakes(rate, static_cast<int32_t>(kbps), why);
  if (rate != 48000) {
    why = "Opus runs at 48 kHz";
    return false;
  }
  if (kbps < 6 || kbps > 510) {
    why = "Opus takes 6 to 510 kb/s";
    return false;
  }
  return true;
}

bool runTranscode(const Job& job, JobOutput& out, std::string& error) {
  std::string codec;
  if (!stringParam(job, "codec", std::string(), codec, error)) return false;
  if (codec != "opus" && codec != "aac") {
    error = "the codec preview encodes Opus or AAC, not \"" + codec + "\"";
    return false;
  }
  bool probe = false;
  if (!boolParam(job, "probe", false, probe, error)) return false;
  // The probe must branch off before kbps is read, because there kbps is a list and not a number.
  // It also needs no input.
  if (probe) return runProbe(job, codec, out, error);
  double kbpsValue = NAN;
  if (!numberParam(job, "kbps", NAN, kbpsValue, error)) return false;
  // A missing kbps falls back to NaN, which this refuses as well.
  if (!wholeKbps(kbpsValue)) {
    error = "the job's kbps is not a whole number of kb/s";
    return false;
  }
  const unsigned kbps = static_cast<unsigned>(kbpsValue);
  if (job.inputs.size() != 1) {
    error = "a transcode takes one input, the master at the codec's rate";
    return false;
  }
  const Audio& master = job.inputs[0];
  if (master.rate != job.rate) {
    error = "the master is at " + std::to_string(master.rate) + " Hz, the job at " + std::to_string(job.rate) + " Hz";
    return false;
  }
  if (master.channels.empty()) {
    error = "the master has no channels";
    return false;
  }
  std::string why;
  // Asked before encoding, so an unsupported setting ends with the codec's own reason and no work
  // done.
  if (!codecTakes(codec, job.rate, kbps, why)) {
    error = std::string(codec == "opus" ? "Opus" : "AAC") + " at " + std::to_string(kbps) + " kb/s and " +
            std::to_string(job.rate) + " Hz: " + why;
    return false;
  }
  return catchingMemory("there is not enough memory to encode the master", error, [&] {
    job.progress(0);
    CodecTrip trip;
    {
      // The stereo float copies live only inside this block, so they are freed before the result
      // is put together.
      std::vector<float> left, right;
      toStereoFloat(master, left, right);
      const bool done = codec == "opus" ? opusRoundTrip(left, right, kbps, job.progress, trip, error)
                                        : aacRoundTrip(left, right, job.rate, kbps, job.progress, trip, error);
      if (!done) return false;
    }
    out.result = "{\"codec\":" + jsonQuote(codec) + ",\"kbps\":" + jsonNumber(kbps) +
                 ",\"rate\":" + jsonNumber(trip.rate) + ",\"packets\":" + jsonNumber(static_cast<double>(trip.packets)) +
                 ",\"bytes\":" + jsonNumber(static_cast<double>(trip.bytes)) + "}";
    // The trip may come back without samples. The result line is then the whole output, and no
    // audio is set.
    if (!trip.channels[0].empty()) {
      out.audio.rate = trip.rate;
      out.channels = std::move(trip.channels);
    }
    job.progress(1);
    return true;
  });
}

}  // namespace zent::engine::jobs
