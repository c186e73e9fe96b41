// The ALSA device: a playback PCM and, with inputs, a capture PCM, run by
// one IO thread that reads a period, calls the client (through the
// BlockAdapter when the period is not the block) and writes a period. A
// capture PCM of another name that ALSA cannot link to the playback's clock
// runs on an input thread of its own into a DriftFifo that the IO thread
// reads (mode "aggregate").
//
// The IO thread makes no system call but the PCM's own I/O and its waits,
// and allocates nothing while it plays. Its transfers never block: a PCM
// without room or frames is waited on with snd_pcm_wait and a timeout, so
// the thread never waits without a deadline and stop is never held up by a
// device that went quiet. An xrun (-EPIPE) prepares the PCM again and
// counts one dropout; a suspend (-ESTRPIPE) resumes it. The device is lost
// (reported once, the client no longer called) when a PCM is unplugged
// (-ENODEV, -EBADFD), fails with another error, cannot be prepared again,
// xruns three times in a row without a frame moved, or moves no frame for
// max(0.5 s, 8 periods): an audio server that went away does all of these.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>

#include "engine/live/devices/device.h"

namespace zent::engine::live {

// The PCM calls of the IO thread; tests substitute their own to make xruns
// and unplugs happen under the thread.
struct AlsaIoCalls {
  snd_pcm_sframes_t (*read)(snd_pcm_t* pcm, void* frames, snd_pcm_uframes_t count);
  snd_pcm_sframes_t (*write)(snd_pcm_t* pcm, const void* frames, snd_pcm_uframes_t count);
  int (*prepare)(snd_pcm_t* pcm);
  int (*resume)(snd_pcm_t* pcm);
  // Waits up to the milliseconds given for the PCM to be ready (snd_pcm_wait).
  int (*wait)(snd_pcm_t* pcm, int timeoutMs);
  // The frames between what was last written (or read) and what the device
  // plays (or captures) now (snd_pcm_delay).
  int (*delay)(snd_pcm_t* pcm, snd_pcm_sframes_t* frames);
};
const AlsaIoCalls& alsaSystemIoCalls();

struct AlsaLimits;
std::unique_ptr<Device> makeAlsaDevice(const AlsaIoCalls& calls);
// With narrower formats and periods than the PCM offers (tests).
std::unique_ptr<Device> makeAlsaDevice(const AlsaIoCalls& calls, const AlsaLimits& limits);

// The name of a PCM: its hint's description's first line, else the id.
std::string alsaPcmName(const std::string& id);

}  // namespace zent::engine::live
