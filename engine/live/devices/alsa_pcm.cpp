/*
 * Opens ALSA PCMs for one direction, either to read their ranges or to stream. A probe opens the
 * PCM, copies its limits and closes it again. Opening a stream narrows one set of hardware
 * parameters step by step, in the order rate, channels, format, period and buffer, then applies it
 * and reads back what the PCM settled on. Both paths first replace the library's message handler,
 * and a failed stream leaves its AlsaStream closed and reset.
 */
#include "engine/live/devices/alsa_pcm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "engine/live/devices/device_rules.h"

namespace zent::engine::live {

namespace {

constexpr unsigned kMostChannels = 64;
constexpr int kLongestPeriod = 8192;
constexpr snd_pcm_uframes_t kServerPeriod = 256;
constexpr snd_pcm_uframes_t kAnyPeriod = 16;

void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// Owns the parameter block, so the early returns in probing and opening free it without code of
// their own.
struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

const char* direction(snd_pcm_stream_t stream) { return stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture"; }

}  // namespace

void quietAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(ignoreAlsaMessage); });
}

std::string alsaPcmType(const std::string& id) {
  snd_config_t* top = nullptr;
  // The reference keeps the global configuration alive during the search, and it is given back
  // below on the path where the definition is missing too.
  if (snd_config_update_ref(&top) < 0) return {};
  std::string type;
  snd_config_t* definition = nullptr;
  if (snd_config_search_definition(top, "pcm", id.c_str(), &definition) >= 0) {
    snd_config_t* node = nullptr;
    const char* text = nullptr;
    if (snd_config_search(definition, "type", &node) >= 0 && snd_config_get_string(node, &text) >= 0 && text) {
      // The text belongs to the definition, so it is copied before the definition is deleted. The
      // search returns a tree of its own that the caller must delete.
      type = text;
    }
    snd_config_delete(definition);
  }
  snd_config_unref(top);
  return type;
}

QuietStandardError::QuietStandardError() {
  // Text already buffered still goes to the real standard error; the destructor flushes again so
  // that text written meanwhile goes to /dev/null.
  std::fflush(stderr);
  // The copy gets a descriptor of 3 or higher, clear of the standard streams, and closes on exec
  // so that child processes do not inherit it.
  saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without a saved copy nothing is redirected, because the destructor could not undo it.
  if (saved >= 0 && quiet >= 0) dup2(quiet, 2);
  if (quiet >= 0) close(quiet);
}

QuietStandardError::~QuietStandardError() {
  if (saved < 0) return;
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
}

snd_pcm_format_t alsaFormat(int sampleFormat) {
  switch (sampleFormat) {
    case kFloat32:
      return SND_PCM_FORMAT_FLOAT_LE;
    case kInt32:
      return SND_PCM_FORMAT_S32_LE;
    case kInt24:
      // Three packed bytes per sample, not the four-byte S24_LE.
      return SND_PCM_FORMAT_S24_3LE;
    case kInt16:
      return SND_PCM_FORMAT_S16_LE;
    default:
      return SND_PCM_FORMAT_UNKNOWN;
  }
}

// Formats are appended to ranges.formats without clearing it, so the caller passes a fresh
// AlsaRanges.
int probeAlsaPcm(const std::string& id, snd_pcm_stream_t stream, AlsaRanges& ranges) {
  quietAlsa();
  snd_pcm_t* pcm = nullptr;
  // Without blocking, a PCM in use by another program returns an error at once instead of holding
  // up the probe.
  const int opened = snd_pcm_open(&pcm, id.c_str(), stream, SND_PCM_NONBLOCK);
  if (opened < 0) return opened;
  HwParams hw;
  const int any = snd_pcm_hw_params_any(pcm, hw.params);
  if (any < 0) {
    snd_pcm_close(pcm);
    return any;
  }
  snd_pcm_hw_params_get_channels_min(hw.params, &ranges.minChannels);
  snd_pcm_hw_params_get_channels_max(hw.params, &ranges.maxChannels);
  ranges.minChannels = std::min(ranges.minChannels, kMostChannels);
  ranges.maxChannels = std::min(ranges.maxChannels, kMostChannels);
  int dir = 0;
  snd_pcm_hw_params_get_rate_min(hw.params, &ranges.minRate, &dir);
  snd_pcm_hw_params_get_rate_max(hw.params, &ranges.maxRate, &dir);
  snd_pcm_uframes_t minPeriod = 0, maxPeriod = 0;
  snd_pcm_hw_params_get_period_size_min(hw.params, &minPeriod, &dir);
  snd_pcm_hw_params_get_period_size_max(hw.params, &maxPeriod, &dir);
  // Clamping before the cast keeps huge frame counts within int: a largest period of 1048576
  // becomes 8192, and a smallest of 0 becomes 1.
  ranges.minPeriod = static_cast<int>(std::clamp<snd_pcm_uframes_t>(minPeriod, 1, kLongestPeriod));
  ranges.maxPeriod = static_cast<int>(std::clamp<snd_pcm_uframes_t>(maxPeriod, 1, kLongestPeriod));
  for (const int format : probeFormats()) {
    const snd_pcm_format_t f = alsaFormat(format);
    // Testing a format does not narrow the parameters, so one format's result has no effect on the
    // next.
    if (f != SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_test_format(pcm, hw.params, f) == 0) {
      ranges.formats.push_back(format);
    }
  }
  snd_pcm_close(pcm);
  return 0;
}

bool openAlsaStream(const std::string& id, const std::string& name, snd_pcm_stream_t stream, int rate, int channels,
                    int block, int periods, const AlsaLimits& limits, AlsaStream& out, std::string& error,
                    int& kind) {
  quietAlsa();
  // out must hold either an open PCM or null, since whatever it holds is closed first.
  closeAlsaStream(out);
  // Failures after this point go through here, so the PCM is closed before the error is reported.
  const auto fail = [&](const std::string& message, int errorKind) {
    closeAlsaStream(out);
    error = "ALSA: " + message;
    kind = errorKind;
    return false;
  };
  const int opened = snd_pcm_open(&out.pcm, id.c_str(), stream, 0);
  if (opened < 0) {
    out.pcm = nullptr;
    std::string cause = snd_strerror(opened);
    if (opened == -EHOSTDOWN) cause += ": its sound server is not running";
    return fail("cannot open " + name + " for " + direction(stream) + " (" + cause + ")", errnoErrorKind(opened));
  }
  HwParams hw;
  snd_pcm_hw_params_any(out.pcm, hw.params);
  // This comes before the rate test: with resampling allowed, a converting plug-in could accept a
  // rate that the hardware does not run at.
  snd_pcm_hw_params_set_rate_resample(out.pcm, hw.params, 0);
  snd_pcm_hw_params_set_access(out.pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED);
  int dir = 0;
  if (snd_pcm_hw_params_test_rate(out.pcm, hw.params, rate, 0) != 0) {
    unsigned low = 0, high = 0;
    snd_pcm_hw_params_get_rate_min(hw.params, &low, &dir);
    snd_pcm_hw_params_get_rate_max(hw.params, &high, &dir);
    const std::vector<RateRange> ranges = {{static_cast<double>(low), static_cast<double>(high)}};
    return fail(name + " does not run at " + std::to_string(rate) + " Hz (it offers " +
                    rateListText(standardRatesIn(ranges)) + ")",
                kErrorRate);
  }
  snd_pcm_hw_params_set_rate(out.pcm, hw.params, rate, 0);
  unsigned most = 0;
  snd_pcm_hw_params_get_channels_max(hw.params, &most);
  // A count below 1 is treated as 1.
  unsigned wanted = static_cast<unsigned>(std::max(channels, 1));
  if (most < wanted) {
    return fail(name + " has " + std::to_string(most) + (stream == SND_PCM_STREAM_PLAYBACK ? " output" : " input") +
                    " channels",
                kErrorChannels);
  }
  // The nearest count can be larger than asked: a request for 1 on a PCM that takes only 2 yields
  // 2 and passes, and out.channels reports 2. A smaller result is refused.
  if (snd_pcm_hw_params_set_channels_near(out.pcm, hw.params, &wanted) < 0 || wanted < static_cast<unsigned>(channels)) {
    return fail(name + " has no channel layout of " + std::to_string(channels) + " channels", kErrorChannels);
  }
  int format = 0;
  const bool found = firstAcceptedFormat(
      [&](int f) {
        const snd_pcm_format_t alsa = alsaFormat(f);
        // A format must pass the caller's limits before the PCM is asked about it.
        const bool allowed =
            limits.formats.empty() || std::find(limits.formats.begin(), limits.formats.end(), f) != limits.formats.end();
        return allowed && alsa != SND_PCM_FORMAT_UNKNOWN && snd_pcm_hw_params_test_format(out.pcm, hw.params, alsa) == 0;
      },
      format);
  if (!found) return fail(name + " takes none of float32, int32, int24 and int16", kErrorFormat);
  snd_pcm_hw_params_set_format(out.pcm, hw.params, alsaFormat(format));
  snd_pcm_uframes_t low = 0, high = 0;
  snd_pcm_hw_params_get_period_size_min(hw.params, &low, &dir);
  snd_pcm_hw_params_get_period_size_max(hw.params, &high, &dir);
  // An audio server's plug-in that takes any period (PipeWire's: its
  // smallest says nothing of the server's cycle) under kServerPeriod leaves
  // holes in what the server plays whenever a cycle of the server comes
  // before the engine's period; the block adapter carries smaller blocks
  // over a period of kServerPeriod. A plug-in whose smallest period is the
  // server's own cycle (JACK's) runs at that cycle.
  if (snd_pcm_type(out.pcm) == SND_PCM_TYPE_IOPLUG && low <= kAnyPeriod && high >= kServerPeriod) {
    low = std::max<snd_pcm_uframes_t>(low, kServerPeriod);
  }
  if (limits.minPeriod > 0) low = std::max<snd_pcm_uframes_t>(low, static_cast<snd_pcm_uframes_t>(limits.minPeriod));
  if (limits.maxPeriod > 0) high = std::min<snd_pcm_uframes_t>(high, static_cast<snd_pcm_uframes_t>(limits.maxPeriod));
  // The bounds are capped at 1 << 30 because a PCM's frame counts can exceed what an int holds.
  snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(
      fitBlock(block, static_cast<int>(std::min<snd_pcm_uframes_t>(low, 1 << 30)),
               static_cast<int>(std::min<snd_pcm_uframes_t>(high, 1 << 30)), 1));
  dir = 0;
  if (snd_pcm_hw_params_set_period_size_near(out.pcm, hw.params, &period, &dir) < 0) {
    return fail(name + " refused a period of " + std::to_string(period) + " frames", kErrorBuffer);
  }
  // At least two periods, so one can be filled while another plays or records. A period of 256
  // gives 768 frames for 3 periods and 512 for 1.
  snd_pcm_uframes_t buffer = period * static_cast<snd_pcm_uframes_t>(std::max(periods, 2));
  if (snd_pcm_hw_params_set_buffer_size_near(out.pcm, hw.params, &buffer) < 0) {
    return fail(name + " refused a buffer of " + std::to_string(buffer) + " frames", kErrorBuffer);
  }
  const int applied = snd_pcm_hw_params(out.pcm, hw.params);
  if (applied < 0) {
    return fail(name + " refused its settings (" + std::string(snd_strerror(applied)) + ")", errnoErrorKind(applied));
  }
  // The near setters may have moved both values, so the applied ones are read back. A buffer of
  // 1024 with a period of 256 reports 4 periods; a remainder is dropped.
  snd_pcm_hw_params_get_period_size(hw.params, &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw.params, &buffer);
  out.format = format;
  out.channels = static_cast<int>(wanted);
  out.period = static_cast<int>(period);
  out.periods = period > 0 ? static_cast<int>(buffer / period) : 0;
  return true;
}

void closeAlsaStream(AlsaStream& stream) {
  if (stream.pcm) snd_pcm_close(stream.pcm);
  // Resetting the whole struct nulls pcm, so closing twice does nothing the second time.
  stream = AlsaStream{};
}

}  // namespace zent::engine::live
