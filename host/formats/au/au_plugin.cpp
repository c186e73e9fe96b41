// An Audio Unit instance's life: creation, activation (stream formats,
// callbacks, side chain, latency), deactivation and disposal.
#include "host/formats/au/au_plugin.h"

#include <cmath>

namespace zent::host::au {

namespace {

// Carries a hosted unit from creation through activation to disposal, mostly by setting properties
// on it in a fixed order. Activation first uninitialises the unit, then sets block size, callbacks
// and side chain, and last tries channel pairs in order of preference until one initialises. The
// winning pair, the rate and the latency are kept for the render side, which puts out silence
// while `initialised` is false. Activation, deactivation and destruction share one uninitialise
// step, which runs with `unitMutex` held.
struct ChannelPair {
  uint32_t in;
  uint32_t out;
};

// The order is the preference: the first pair that initialises ends the search, so stereo on both
// sides is tried first.
constexpr ChannelPair kWithInput[] = {{2, 2}, {1, 2}, {1, 1}, {2, 1}};
constexpr ChannelPair kWithoutInput[] = {{0, 2}, {0, 1}};

// Whether one entry of a unit's channel list accepts (in, out); -1 means
// "any count, the same on both sides" or "any count" beside a fixed other
// side, and (-1, -2) or (-2, -1) anything.
bool accepts(ChannelInfo entry, ChannelPair pair) {
  // For example {-1, 2} takes (1, 2), as only its output count is fixed, but {-1, -1} refuses (1,
  // 2) because the sides differ. Negative pairs not named here, such as {-2, -2}, reach the last
  // line and are refused.
  const int i = entry.inChannels, o = entry.outChannels;
  const int in = int(pair.in), out = int(pair.out);
  if (i >= 0 && o >= 0) return i == in && o == out;
  if (i == -1 && o == -1) return in == out;
  if (i == -1 && o >= 0) return o == out;
  if (o == -1 && i >= 0) return i == in;
  return (i == -1 && o == -2) || (i == -2 && o == -1);
}

std::vector<ChannelInfo> supportedChannels(AuUnit& unit) {
  uint32_t size = 0;
  bool writable = false;
  if (unit.getPropertyInfo(kPropertySupportedNumChannels, kScopeGlobal, 0, &size, &writable) != kStatusOk) return {};
  std::vector<ChannelInfo> list(size / sizeof(ChannelInfo));
  if (list.empty()) return {};
  size = uint32_t(list.size() * sizeof(ChannelInfo));
  if (unit.getProperty(kPropertySupportedNumChannels, kScopeGlobal, 0, list.data(), &size) != kStatusOk) return {};
  list.resize(size / sizeof(ChannelInfo));
  return list;
}

std::vector<ChannelPair> candidates(AuUnit& unit, bool hasInput) {
  std::vector<ChannelPair> all;
  if (hasInput) {
    all.assign(std::begin(kWithInput), std::end(kWithInput));
  } else {
    all.assign(std::begin(kWithoutInput), std::end(kWithoutInput));
  }
  const std::vector<ChannelInfo> list = supportedChannels(unit);
  if (list.empty()) return all;
  std::vector<ChannelPair> accepted;
  for (ChannelPair pair : all) {
    for (ChannelInfo entry : list) {
      if (accepts(entry, pair)) {
        accepted.push_back(pair);
        break;
      }
    }
  }
  // A list that matches none of the pairs is set aside, so the unit's answers to the stream
  // formats decide instead.
  return accepted.empty() ? all : accepted;
}

}  // namespace

// Seconds at the activation's rate, rounded; 4294967295 (endless) from there up.
uint32_t AuPlugin::framesOf(double seconds) const {
  // At a rate of 48000, 0.01 s gives 480 frames. The cap is tested before the conversion because a
  // larger value does not fit uint32_t; infinity takes the cap too. Callers turn NaN away before
  // they get here.
  const double frames = seconds * sampleRate;
  return frames >= 4294967295.0 ? 4294967295u : uint32_t(std::llround(frames));
}

namespace {

uint32_t elementCount(AuUnit& unit, uint32_t scope) {
  uint32_t value = 0, size = sizeof value;
  if (unit.getProperty(kPropertyElementCount, scope, 0, &value, &size) != kStatusOk) return 0;
  return value;
}

}  // namespace

AuPlugin::AuPlugin(std::unique_ptr<AuUnit> instance, HostCallbacks& callbacks, PluginDescription description)
    : host(&callbacks), unit(std::move(instance)), described(std::move(description)) {
  const std::string type = described.uid.substr(0, 4);
  takesMidi = type == "aumu" || type == "aumf";
  transport.tempo = 120.0;
  transport.numerator = 4;
  transport.denominator = 4;
  notifyRing.assign(kNotifyRingSize, 0);
  hasListener = unit->createListener(this, 0.005, 0.005) == kStatusOk;
  if (hasListener) {
    for (uint32_t property : {kPropertyLatency, kPropertyParameterList, kPropertyPresentPreset}) {
      unit->addListenerEvent({kEventPropertyChange, property, kScopeGlobal, 0});
    }
    registerListener();
  }
}

AuPlugin::~AuPlugin() {
  closeEditor();
  {
    std::lock_guard lock(unitMutex);
    uninitialiseLocked();
  }
  // The listener is disposed through the unit, so this has to come before the unit is released.
  if (hasListener) unit->disposeListener();
  unit.reset();
}

// The caller holds `unitMutex`. On a unit that is not initialised this does nothing, so activate()
// can call it without asking first.
void AuPlugin::uninitialiseLocked() {
  if (!initialised) return;
  unit->uninitialize();
  initialised = false;
}

// Uses `formatRate`, as `sampleRate` still holds the last successful activation's rate while
// formats are tried. Non-interleaved audio has one buffer per channel, so a frame is 4 bytes
// whatever `channels` is.
bool AuPlugin::setFormat(uint32_t scope, uint32_t element, uint32_t channels) {
  StreamFormat format;
  format.sampleRate = formatRate;
  format.formatId = kFormatLinearPcm;
  format.formatFlags = kFormatFlagsFloatPackedNonInterleaved;
  format.bytesPerPacket = 4;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4;
  format.channelsPerFrame = channels;
  format.bitsPerChannel = 32;
  return unit->setProperty(kPropertyStreamFormat, scope, element, &format, sizeof format) == kStatusOk;
}

void AuPlugin::clearSidechainCallback() {
  RenderCallback none;
  unit->setProperty(kPropertySetRenderCallback, kScopeInput, 1, &none, sizeof none);
}

// A refused format, whether from the property or from initialize(), moves on to the next pair; any
// other failure ends the search at once. If {2, 2} is refused and {1, 2} initialises,
// `inputChannels` becomes 1 and supplyInput mixes down to mono.
OSStatus AuPlugin::initialiseWithFormats(bool hasInput, bool& found) {
  found = false;
  OSStatus status = kStatusOk;
  for (ChannelPair pair : candidates(*unit, hasInput)) {
    if (hasInput && !setFormat(kScopeInput, 0, pair.in)) continue;
    if (!setFormat(kScopeOutput, 0, pair.out)) continue;
    found = true;
    status = unit->initialize();
    if (status == kStatusFormatNotSupported) continue;
    if (status == kStatusOk) {
      inputChannels = hasInput ? pair.in : 0;
      outputChannels = pair.out;
    }
    return status;
  }
  return status;
}

bool AuPlugin::activate(uint32_t frames, bool offline, std::string& error, double rate) {
  if (frames < 1 || frames > 1048576 || !(rate > 0.0)) {
    error = "Cannot process at that sample rate or block size.";
    return false;
  }
  std::lock_guard lock(unitMutex);
  // Block size and stream formats have to be set on an uninitialised unit. It also means that a
  // failure further down leaves `initialised` false, so process32 stays silent.
  uninitialiseLocked();
  formatRate = rate;
  const uint32_t offlineFlag = offline ? 1 : 0;
  unit->setProperty(kPropertyMaximumFramesPerSlice, kScopeGlobal, 0, &frames, sizeof frames);
  unit->setProperty(kPropertyOfflineRender, kScopeGlobal, 0, &offlineFlag, sizeof offlineFlag);
  const uint32_t inputElements = elementCount(*unit, kScopeInput);
  const bool hasInput = inputElements >= 1;
  if (elementCount(*unit, kScopeOutput) < 1) {
    error = "The Audio Unit has no audio output.";
    return false;
  }
  if (hasInput) {
    const RenderCallback input{&AuPlugin::supplyInput, this};
    if (unit->setProperty(kPropertySetRenderCallback, kScopeInput, 0, &input, sizeof input) != kStatusOk) {
      error = "The Audio Unit refused its input callback.";
      return false;
    }
  }
  HostCallbackInfo callbacks;
  callbacks.user = this;
  callbacks.beatAndTempo = &AuPlugin::beatAndTempo;
  callbacks.musicalTimeLocation = &AuPlugin::musicalTimeLocation;
  callbacks.transportState2 = &AuPlugin::transportState2;
  unit->setProperty(kPropertyHostCallbacks, kScopeGlobal, 0, &callbacks, sizeof callbacks);
  // Sized here so that rendering needs no allocation; process32 turns away chunks longer than
  // `maxFrames`, which is set from the same value.
  for (std::vector<float>& plane : planes) plane.assign(frames, 0.0f);
  bufferList = std::make_unique<AudioBufferList>();
  parameterEvents.assign(kMaxParameterEvents, ParameterEvent{});
  sidechainChannels = 0;
  if (hasInput && described.sidechain > 0 && inputElements >= 2) {
    if (sidechainWanted) {
      const uint32_t channels = std::min<uint32_t>(described.sidechain, 2);
      const RenderCallback side{&AuPlugin::supplySidechain, this};
      // The side chain is optional: a refused format or callback leaves `sidechainChannels` at 0
      // and activation goes on.
      const bool formatTaken = setFormat(kScopeInput, 1, channels);
      const bool callbackTaken =
          formatTaken && unit->setProperty(kPropertySetRenderCallback, kScopeInput, 1, &side, sizeof side) == kStatusOk;
      if (formatTaken && callbackTaken) sidechainChannels = channels;
    } else {
      // A callback set by an earlier activation would otherwise stay on the unit.
      clearSidechainCallback();
    }
  }
  bool found = false;
  OSStatus status = initialiseWithFormats(hasInput, found);
  if (sidechainChannels > 0 && !(found && status == kStatusOk)) {
    host->log(1, "AU: the unit did not initialise with its sidechain connected, so it runs without it (OSStatus " +
                     std::to_string(status) + ").");
    sidechainChannels = 0;
    clearSidechainCallback();
    // The whole search starts over, since a pair that failed with the side chain connected may
    // initialise without it.
    status = initialiseWithFormats(hasInput, found);
  }
  if (!found) {
    error = "The Audio Unit takes neither a stereo nor a mono float stream.";
    return false;
  }
  if (status != kStatusOk) {
    error = "The Audio Unit did not initialise (OSStatus " + std::to_string(status) + ").";
    return false;
  }
  // framesOf() multiplies by `sampleRate`, so the new rate must be stored before the latency is
  // read.
  sampleRate = rate;
  maxFrames = frames;
  latencyFrames = readLatencyFrames();
  initialised = true;
  return true;
}

uint32_t AuPlugin::readLatencyFrames() {
  double seconds = 0.0;
  uint32_t size = sizeof seconds;
  if (unit->getProperty(kPropertyLatency, kScopeGlobal, 0, &seconds, &size) != kStatusOk || !(seconds > 0.0)) {
    return 0;
  }
  return framesOf(seconds);
}

void AuPlugin::deactivate() {
  std::lock_guard lock(unitMutex);
  uninitialiseLocked();
}

void AuPlugin::reset() {
  if (initialised) unit->reset(kScopeGlobal, 0);
}

// An infinite tail passes the check and framesOf() turns it into 4294967295, while a negative or
// NaN time counts as no tail.
uint32_t AuPlugin::tail() {
  double seconds = 0.0;
  uint32_t size = sizeof seconds;
  if (unit->getProperty(kPropertyTailTime, kScopeGlobal, 0, &seconds, &size) != kStatusOk || !(seconds >= 0.0)) {
    return 0;
  }
  return framesOf(seconds);
}

std::unique_ptr<PluginInstance> makeAuPlugin(std::unique_ptr<AuUnit> unit, HostCallbacks& host,
                                             PluginDescription description) {
  return std::make_unique<AuPlugin>(std::move(unit), host, std::move(description));
}

}  // namespace zent::host::au
