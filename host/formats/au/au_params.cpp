// An Audio Unit's main-thread side: the parameter list and value texts,
// host changes, the listener, the saved state, the side-chain switch and
// the ARA factory and binding.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/formats/au/au_plugin.h"

namespace zent::host::au {

namespace {

struct UnitText {
  uint32_t unit;
  const char* text;
};

// Units without a row, such as generic, boolean and indexed, get an empty text from unitText. A
// custom unit has no row either, because its name comes from the parameter's own record.
constexpr UnitText kUnitTexts[] = {
    {kUnitPercent, "%"},         {kUnitSeconds, "s"},           {kUnitSampleFrames, "samples"},
    {kUnitPhase, "°"},           {kUnitHertz, "Hz"},            {kUnitCents, "cents"},
    {kUnitRelativeSemiTones, "semitones"}, {kUnitDecibels, "dB"}, {kUnitDegrees, "°"},
    {kUnitAbsoluteCents, "cents"}, {kUnitOctaves, "octaves"},  {kUnitBpm, "BPM"},
    {kUnitBeats, "beats"},       {kUnitMilliseconds, "ms"},
};

std::string unitText(uint32_t unit) {
  for (const UnitText& row : kUnitTexts) {
    if (row.unit == unit) return row.text;
  }
  return {};
}

// The text of a string node; empty for anything else.
std::string nodeText(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  uint64_t length = 0;
  // The pointer belongs to the node, so the text is copied out by its length before a caller may
  // free the node.
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, length) : std::string();
}

// A string node received from the unit: read, then freed.
std::string takeText(plist_t node) {
  std::string text = nodeText(node);
  if (node) plist_free(node);
  return text;
}

// Asks for the size first, then reads into a buffer of that size. A failed call or an empty list
// gives no ids, so callers simply loop over nothing.
std::vector<uint32_t> readParameterList(AuUnit& unit) {
  uint32_t size = 0;
  bool writable = false;
  if (unit.getPropertyInfo(kPropertyParameterList, kScopeGlobal, 0, &size, &writable) != kStatusOk) return {};
  std::vector<uint32_t> ids(size / sizeof(uint32_t));
  if (ids.empty()) return {};
  size = uint32_t(ids.size() * sizeof(uint32_t));
  if (unit.getProperty(kPropertyParameterList, kScopeGlobal, 0, ids.data(), &size) != kStatusOk) return {};
  // The second call reports what it really wrote: with room for 12 bytes and 8 returned, two ids
  // remain instead of three.
  ids.resize(size / sizeof(uint32_t));
  return ids;
}

// The parameter id travels as the element. On success the caller must look at
// kParameterFlagNameRelease and free the name nodes when it is set.
bool readParameterInfo(AuUnit& unit, uint32_t id, ParameterInfo& info) {
  uint32_t size = sizeof info;
  return unit.getProperty(kPropertyParameterInfo, kScopeGlobal, id, &info, &size) == kStatusOk;
}

// Three significant digits: 0.12345 gives "0.123" and 1234.5 gives "1.23e+03".
std::string formatted(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// Registering and unregistering both walk this array, so each parameter loses exactly the events
// it was given.
constexpr ListenerEventType kParameterEvents[] = {kEventValueChange, kEventBeginGesture, kEventEndGesture};

}  // namespace

// A failed read gives 0, which the caller cannot tell from a real value of 0.
float AuPlugin::currentValue(uint32_t id) {
  float value = 0.0f;
  if (unit->getParameter(id, kScopeGlobal, 0, &value) != kStatusOk) return 0.0f;
  return value;
}

// Keeps the ids it registered. It replaces that list, so unregisterListener must run before it is
// called again, or the earlier registrations could no longer be found.
void AuPlugin::registerListener() {
  parameterIds = readParameterList(*unit);
  for (uint32_t id : parameterIds) {
    for (ListenerEventType type : kParameterEvents) unit->addListenerEvent({type, id, kScopeGlobal, 0});
  }
}

// Works from the remembered ids rather than the unit's present list, which may already have
// changed.
void AuPlugin::unregisterListener() {
  for (uint32_t id : parameterIds) {
    for (ListenerEventType type : kParameterEvents) unit->removeListenerEvent({type, id, kScopeGlobal, 0});
  }
  parameterIds.clear();
}

// Passes the unit's events on to the host. The last argument of paramChanged is 0 for a plain
// change, 1 for the start of a gesture and 2 for its end.
void AuPlugin::onListenerEvent(const ListenerEvent& event, float value) {
  try {
    switch (event.type) {
      case kEventValueChange:
        host->paramChanged(event.id, value, 0);
        break;
      case kEventBeginGesture:
        // Only a value change brings its value along, so for a gesture the value is read from the
        // unit.
        host->paramChanged(event.id, currentValue(event.id), 1);
        break;
      case kEventEndGesture:
        host->paramChanged(event.id, currentValue(event.id), 2);
        host->stateDirty();
        break;
      case kEventPropertyChange:
        if (event.id == kPropertyParameterList) {
          // The old ids must go before the new list is read, and the host rescans only once the
          // listener matches that list.
          unregisterListener();
          registerListener();
          host->paramsRescanned();
        } else if (event.id == kPropertyPresentPreset) {
          host->paramsRescanned();
          host->stateDirty();
        } else if (event.id == kPropertyLatency) {
          const uint32_t frames = readLatencyFrames();
          // The host hears of latency only when the frame count differs, and the stored count is
          // updated first so that it is current during the call.
          if (frames != latencyFrames) {
            latencyFrames = frames;
            host->latencyChanged();
          }
        }
        break;
    }
  } catch (...) {
    // The host's own failures stay on this side of the unit's listener.
  }
}

std::vector<ParamInfo> AuPlugin::parameters() {
  std::vector<ParamInfo> list;
  for (uint32_t id : readParameterList(*unit)) {
    ParameterInfo info;
    if (!readParameterInfo(*unit, id, info)) continue;
    ParamInfo p;
    p.id = id;
    if ((info.flags & kParameterFlagHasName) && info.name) {
      p.name = nodeText(info.name);
    } else {
      // The fixed 52-byte name may fill its array without a terminator, so the length is bounded.
      p.name = std::string(info.cName, strnlen(info.cName, sizeof info.cName));
    }
    if (info.flags & kParameterFlagHasClump) {
      ParameterNameInfo clump;
      // The record carries the clump id in and the name out.
      clump.id = info.clumpId;
      uint32_t size = sizeof clump;
      if (unit->getProperty(kPropertyParameterClumpName, kScopeGlobal, 0, &clump, &size) == kStatusOk) {
        p.module = takeText(clump.name);
      }
    }
    p.min = info.minValue;
    p.max = info.maxValue;
    p.defaultValue = info.defaultValue;
    if (info.unit == kUnitBoolean) {
      p.steps = 1;
    } else if (info.unit == kUnitIndexed) {
      const double range = double(info.maxValue) - double(info.minValue);
      // Steps count the intervals, not the values: a range of 0 to 4 gives 4 steps for five
      // choices. A range below 1 gives 0, and the upper bound keeps the cast within int32_t.
      p.steps = range >= 1.0 && range < 2147483647.0 ? int32_t(range) : 0;
    }
    const bool writable = (info.flags & kParameterFlagWritable) != 0;
    if (writable && !(info.flags & kParameterFlagNonRealTime)) p.flags |= kParamAutomatable;
    if (!writable || (info.flags & kParameterFlagMeterReadOnly)) p.flags |= kParamReadOnly;
    if (info.unit == kUnitIndexed || (info.flags & kParameterFlagValuesHaveStrings)) p.flags |= kParamList;
    if (info.unit == kUnitDegrees || info.unit == kUnitPhase) p.flags |= kParamPeriodic;
    p.unit = info.unit == kUnitCustomUnit && info.unitName ? nodeText(info.unitName) : unitText(info.unit);
    float value = 0.0f;
    p.value = unit->getParameter(id, kScopeGlobal, 0, &value) == kStatusOk ? value : 0.0;
    // Freed only here because both the name and the custom unit's text are read from these nodes
    // above.
    if (info.flags & kParameterFlagNameRelease) {
      if (info.name) plist_free(info.name);
      if (info.unitName) plist_free(info.unitName);
    }
    list.push_back(std::move(p));
  }
  return list;
}

// Tries three sources in turn: the unit's own formatting, its list of value strings, then a plain
// number. It therefore always returns true.
bool AuPlugin::valueToText(uint32_t id, double value, std::string& text) {
  const float asFloat = float(value);
  ParameterStringFromValue request;
  request.id = id;
  request.value = &asFloat;
  uint32_t size = sizeof request;
  if (unit->getProperty(kPropertyParameterStringFromValue, kScopeGlobal, 0, &request, &size) == kStatusOk &&
      request.text) {
    text = takeText(request.text);
    return true;
  }
  plist_t strings = nullptr;
  size = sizeof strings;
  if (unit->getProperty(kPropertyParameterValueStrings, kScopeGlobal, id, &strings, &size) == kStatusOk && strings) {
    const bool isArray = plist_get_node_type(strings) == PLIST_ARRAY;
    ParameterInfo info;
    const double min = readParameterInfo(*unit, id, info) ? info.minValue : 0.0;
    // The list starts at the parameter's minimum: with a minimum of 1, value 3 gives index 2, the
    // third string. An index outside the list falls through to the number.
    const double index = std::round(value - min);
    const bool inside = isArray && index >= 0.0 && index < double(plist_array_get_size(strings));
    if (inside) text = nodeText(plist_array_get_item(strings, uint32_t(index)));
    if (info.flags & kParameterFlagNameRelease) {
      if (info.name) plist_free(info.name);
      if (info.unitName) plist_free(info.unitName);
    }
    plist_free(strings);
    if (inside) return true;
  }
  text = formatted(value);
  return true;
}

// Applies parameter events outside a render call, in order and all at offset 0, so the last one
// for an id wins. Other kinds of event are skipped.
void AuPlugin::flushParams(const ProcessEvent* events, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (events[k].kind != kEventParameter) continue;
    unit->setParameter(events[k].data, kScopeGlobal, 0, float(events[k].value), 0);
    unit->notifyParameterListeners(events[k].data, kScopeGlobal, 0);
  }
}

void AuPlugin::onMainThread() {
  // Cleared before the ring is drained: clearing it afterwards would wipe out a request made in
  // the meantime.
  mainCallbackRequested.store(false, std::memory_order_release);
  // The counters run on without wrapping to the ring, and only the slot index is reduced by the
  // ring size. The acquire load makes the ids written before that count visible here.
  uint64_t read = notifyRead.load(std::memory_order_relaxed);
  const uint64_t write = notifyWrite.load(std::memory_order_acquire);
  for (; read != write; ++read) {
    unit->notifyParameterListeners(notifyRing[read % kNotifyRingSize], kScopeGlobal, 0);
  }
  // Published after the loop, so the slots count as free only once their ids have been read.
  notifyRead.store(read, std::memory_order_release);
}

bool AuPlugin::saveState(std::vector<uint8_t>& out, std::string& error) {
  plist_t state = nullptr;
  uint32_t size = sizeof state;
  const OSStatus status = unit->getProperty(kPropertyClassInfo, kScopeGlobal, 0, &state, &size);
  if (status != kStatusOk || !state) {
    error = "The Audio Unit did not give its state (OSStatus " + std::to_string(status) + ").";
    return false;
  }
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(state, &bytes, &length);
  // The binary form is a separate buffer, so the node can go before the result is checked. `out`
  // is written only on success.
  plist_free(state);
  if (!bytes || length == 0) {
    if (bytes) plist_to_bin_free(bytes);
    error = "The Audio Unit's state is not a property list.";
    return false;
  }
  out.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
  plist_to_bin_free(bytes);
  return true;
}

bool AuPlugin::loadState(const uint8_t* data, size_t size, std::string& error) {
  plist_t state = nullptr;
  // The parser takes a 32-bit length, so a larger size is refused rather than cut short. Empty
  // data also leaves `state` null and ends in the error below.
  if (size > 0 && size <= UINT32_MAX) plist_from_memory(reinterpret_cast<const char*>(data), uint32_t(size), &state);
  if (!state) {
    error = "That state is not a property list.";
    return false;
  }
  // The value is the node reference itself, hence its address and the size of a pointer. The node
  // is still freed here whether or not the unit accepts it.
  const OSStatus status = unit->setProperty(kPropertyClassInfo, kScopeGlobal, 0, &state, sizeof state);
  plist_free(state);
  if (status != kStatusOk) {
    error = "The Audio Unit did not accept that state (OSStatus " + std::to_string(status) + ").";
    return false;
  }
  // A new state may move every parameter, so one notice for all of them replaces one for each id.
  unit->notifyParameterListeners(kAnyParameter, kScopeGlobal, 0);
  return true;
}

// Only records the wish and returns true when it changed. A unit without a side chain always gives
// false.
bool AuPlugin::setSidechain(bool connected) {
  if (described.sidechain == 0 || connected == sidechainWanted) return false;
  sidechainWanted = connected;
  return true;
}

const void* AuPlugin::araFactory() {
  AraFactoryRecord record;
  uint32_t size = sizeof record;
  // The record goes in with its magic already set, and the answer counts only if size and magic
  // both come back intact.
  if (unit->getProperty(kPropertyAraFactory, kScopeGlobal, 0, &record, &size) != kStatusOk || size != sizeof record ||
      record.magic != kAraMagic) {
    return nullptr;
  }
  return record.factory;
}

const void* AuPlugin::bindAra(const void* documentController, uint32_t knownRoles, uint32_t assignedRoles) {
  // Binding is possible once, and only before the unit is initialised.
  if (araBound || initialised) return nullptr;
  AraBindingRecord record;
  record.documentController = documentController;
  record.knownRoles = knownRoles;
  record.assignedRoles = assignedRoles;
  uint32_t size = sizeof record;
  if (unit->getProperty(kPropertyAraBinding, kScopeGlobal, 0, &record, &size) != kStatusOk || size != sizeof record ||
      record.magic != kAraMagic) {
    return nullptr;
  }
  // A null extension leaves the unit unbound, so a later attempt is still allowed.
  araBound = record.extension != nullptr;
  return record.extension;
}

}  // namespace zent::host::au
