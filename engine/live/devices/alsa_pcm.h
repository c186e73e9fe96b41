// What the ALSA backend asks of a PCM: opening it for one direction with
// the session's format, rate, channels and period, and probing its ranges
// for the listing. Shared by the device (alsa_device.cpp) and the listing
// (alsa_listing.cpp).
#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

#include "engine/live/devices/device.h"

namespace zent::engine::live {

// Silences alsa-lib's own messages on standard error (once per process):
// every line the programs print is JSON.
void quietAlsa();

// The type of the PCM's definition in ALSA's configuration ("hw", "plug",
// "jack", "pipewire"...); empty when the configuration does not define it.
std::string alsaPcmType(const std::string& id);

// Sends standard error to /dev/null for the object's life. Opening a sound
// server's PCM makes its client library print there when the server is not
// running (libjack's "jack server is not running or cannot be started"):
// the listing probes every PCM, also those nobody asked for. It is made
// only where no other thread of the program runs (the devices and
// roundtrip commands before they open a device); nothing of the program's
// own goes to standard error.
class QuietStandardError {
 public:
  QuietStandardError();
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved = -1;
};

// The ALSA format of a SampleFormat; SND_PCM_FORMAT_UNKNOWN for the ones
// this backend does not use (int24High shares its layout with int32; int24
// in the low bytes is never probed).
snd_pcm_format_t alsaFormat(int sampleFormat);

// A PCM's ranges in one direction, as its hardware parameters give them.
struct AlsaRanges {
  unsigned minChannels = 0;
  unsigned maxChannels = 0;  // capped at 64
  unsigned minRate = 0;
  unsigned maxRate = 0;
  int minPeriod = 0;  // clamped to 1 ... 8192
  int maxPeriod = 0;
  std::vector<int> formats;  // accepted probe formats, in probe order
};

// Opens the PCM without blocking and reads its ranges; the negative error
// of snd_pcm_open (or of the first hardware query) when that fails, else 0.
int probeAlsaPcm(const std::string& id, snd_pcm_stream_t stream, AlsaRanges& ranges);

// Narrower choices than the PCM offers: the probe formats to try (empty:
// all of them) and a period range inside its own (0: its own bound). Tests
// use them to reach the formats and periods a sound card would force.
struct AlsaLimits {
  std::vector<int> formats;
  int minPeriod = 0;
  int maxPeriod = 0;
};

// What open asks of one direction and what the PCM agreed to.
struct AlsaStream {
  snd_pcm_t* pcm = nullptr;
  int format = 0;  // SampleFormat
  int channels = 0;
  int period = 0;
  int periods = 0;
};

// Opens the PCM for one direction at exactly `rate` (no resampling), with
// at least `channels` channels (the smallest it takes), the first probe
// format it accepts, period = the block fitted into its period range and a
// buffer of `periods` periods, all within `limits`. False with error ("ALSA: ...") and kind on
// failure; stream.pcm is closed again then.
bool openAlsaStream(const std::string& id, const std::string& name, snd_pcm_stream_t stream, int rate, int channels,
                    int block, int periods, const AlsaLimits& limits, AlsaStream& out, std::string& error,
                    int& kind);
void closeAlsaStream(AlsaStream& stream);

}  // namespace zent::engine::live
