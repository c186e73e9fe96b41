// The live hand-over: what a track of a new graph takes from the track it
// replaces so that live notes sound on across the switch. Runs on the audio
// thread between two blocks; every list was given its full capacity at
// load, so nothing here allocates.
#include <algorithm>

#include "engine/instruments/track/instrument_track.h"

namespace zent::instruments {

void InstrumentTrack::copyChannelState(const InstrumentTrack& previous) { channels = previous.channels; }

void InstrumentTrack::adoptStateFrom(const InstrumentTrack& previous) {
  const bool sameEngine = keysEngine && previous.keysEngine && settings.engine == previous.settings.engine;
  const bool sameKeyPools = !engine && !previous.engine && settings.hasKeys && previous.settings.hasKeys &&
                            keyPool.size() == previous.keyPool.size();
  if (sameEngine) {
    keysEngine->adoptStateFrom(*previous.keysEngine);
    keyNote = previous.keyNote;
    copyChannelState(previous);
    nextNoteId = previous.nextNoteId;
    keysPendingOffs.clear();
    const size_t room = std::min(keysPendingOffs.capacity(), previous.keysPendingOffs.size());
    for (size_t i = 0; i < room; ++i) keysPendingOffs.push_back(previous.keysPendingOffs[i]);
  } else if (sameKeyPools) {
    std::copy(previous.keySlots.begin(), previous.keySlots.end(), keySlots.begin());
    for (int32_t v : previous.keyActive) keyPool[static_cast<size_t>(v)] = previous.keyPool[static_cast<size_t>(v)];
    keyFree.assign(previous.keyFree.begin(), previous.keyFree.end());
    keyActive.assign(previous.keyActive.begin(), previous.keyActive.end());
    keyVoice = previous.keyVoice;
    keyVoiceBend = previous.keyVoiceBend;
    copyChannelState(previous);
    keysBend = previous.keysBend;
    keysMod = previous.keysMod;
    keyCounter = previous.keyCounter;
    liveWindowStart = previous.liveWindowStart;
    liveWindowEnd = previous.liveWindowEnd;
  } else {
    return;
  }
  for (int32_t q = 0; q < previous.queueCount; ++q) {
    const auto i = static_cast<size_t>(q);
    if (!queueEvent(previous.queueMessages[i], previous.queueFrames[i], previous.queueLengths[i],
                    previous.queueValues[i])) {
      break;
    }
  }
}

}  // namespace zent::instruments
