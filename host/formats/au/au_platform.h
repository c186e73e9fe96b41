// The Audio Unit services the AU format calls, declared here in our own
// words: the component registry (find, describe, name, version,
// asynchronous instantiation) and one component instance (properties,
// initialisation, rendering, parameters, the MIDI entry and the event
// listener). AudioToolbox does not exist on Linux: the registry this build
// offers is empty (makeSystemRegistry), and the tests supply simulated
// registries and units.
//
// Objects that the platform passes as property-list objects (names, value
// strings, a unit's saved state) are libplist nodes here: a string node for
// a text, an array node for a list, any node for a state. Whoever receives
// such a node owns it unless the call says otherwise.
//
// Property values travel as bytes with their size, as the platform passes
// them; the records below give those bytes their layout. Property
// identifiers are this file's own numbers, except the ARA ones.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zent::host::au {

using OSStatus = int32_t;

constexpr OSStatus kStatusOk = 0;
constexpr OSStatus kStatusInvalidProperty = -10879;
constexpr OSStatus kStatusInvalidParameter = -10878;
constexpr OSStatus kStatusFormatNotSupported = -10868;
constexpr OSStatus kStatusUninitialized = -10867;

// A four-character code, the first character in the most significant byte.
constexpr uint32_t fourCc(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}

constexpr uint32_t kTypeMusicDevice = fourCc("aumu");
constexpr uint32_t kTypeGenerator = fourCc("augn");
constexpr uint32_t kTypeMusicEffect = fourCc("aumf");
constexpr uint32_t kTypeEffect = fourCc("aufx");
constexpr uint32_t kManufacturerApple = fourCc("appl");
constexpr uint32_t kComponentFlagVersion3 = 4;  // the unit is a version-3 Audio Unit

// A component's identity; zero fields of a search record match anything.
struct ComponentDescription {
  uint32_t type = 0;
  uint32_t subtype = 0;
  uint32_t manufacturer = 0;
  uint32_t flags = 0;
  uint32_t flagsMask = 0;
};

enum Scope : uint32_t { kScopeGlobal = 0, kScopeInput = 1, kScopeOutput = 2 };

enum Property : uint32_t {
  kPropertyClassInfo = 1,              // plist_t: the unit's state
  kPropertyParameterList,              // u32 ids
  kPropertyParameterInfo,              // ParameterInfo; element = parameter id
  kPropertyStreamFormat,               // StreamFormat
  kPropertyElementCount,               // u32
  kPropertyLatency,                    // f64 seconds
  kPropertySupportedNumChannels,       // ChannelInfo records
  kPropertyMaximumFramesPerSlice,      // u32
  kPropertyParameterValueStrings,      // plist_t array of strings; element = parameter id
  kPropertyTailTime,                   // f64 seconds
  kPropertySetRenderCallback,          // RenderCallback; element = input bus
  kPropertyHostCallbacks,              // HostCallbackInfo
  kPropertyCocoaUI,                    // CocoaViewInfo
  kPropertyParameterStringFromValue,   // ParameterStringFromValue
  kPropertyParameterClumpName,         // ParameterNameInfo
  kPropertyPresentPreset,              // read by nobody here; its changes are listened to
  kPropertyOfflineRender,              // u32 0 or 1
  kPropertyRequestViewController,      // ViewControllerRequest
  kPropertyAraFactory = fourCc("AraF"),  // AraFactoryRecord
  kPropertyAraBinding = fourCc("AraE"),  // AraBindingRecord
};

// Stream format: linear PCM, 32-bit float, packed, non-interleaved.
constexpr uint32_t kFormatLinearPcm = fourCc("lpcm");
constexpr uint32_t kFormatFlagsFloatPackedNonInterleaved = 0x29;

struct StreamFormat {
  double sampleRate = 0.0;
  uint32_t formatId = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(StreamFormat) == 40);

// One entry of a unit's supported channel list; -1 and -2 are wildcards.
struct ChannelInfo {
  int16_t inChannels = 0;
  int16_t outChannels = 0;
};

struct AudioBuffer {
  uint32_t channels = 0;
  uint32_t byteSize = 0;
  void* data = nullptr;
};
static_assert(sizeof(AudioBuffer) == 16);

// A buffer list with room for two buffers (40 bytes, as the platform lays it out).
struct AudioBufferList {
  uint32_t count = 0;
  AudioBuffer buffers[2];
};
static_assert(sizeof(AudioBufferList) == 40);

constexpr uint32_t kTimeStampSampleTimeValid = 1;

struct AudioTimeStamp {
  double sampleTime = 0.0;
  uint64_t hostTime = 0;
  double rateScalar = 0.0;
  uint64_t wordClockTime = 0;
  uint8_t smpte[24] = {};
  uint32_t flags = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(AudioTimeStamp) == 64);

// A render callback fills `data` (buffers of one channel each) with
// `frames` frames of input for `bus`. A buffer whose data pointer is null
// asks to be pointed at memory of the callee's.
using RenderProc = OSStatus (*)(void* user, uint32_t* actionFlags, const AudioTimeStamp* time, uint32_t bus,
                                uint32_t frames, AudioBufferList* data);

struct RenderCallback {
  RenderProc proc = nullptr;
  void* user = nullptr;
};

using BeatAndTempoProc = OSStatus (*)(void* user, double* currentBeat, double* currentTempo);
using MusicalTimeLocationProc = OSStatus (*)(void* user, uint32_t* samplesToNextBeat, float* numerator,
                                             uint32_t* denominator, double* currentMeasureDownbeat);
using TransportStateProc = OSStatus (*)(void* user, bool* playing, bool* stateChanged, double* sampleInTimeline,
                                        bool* cycling, double* cycleStartBeat, double* cycleEndBeat);
using TransportState2Proc = OSStatus (*)(void* user, bool* playing, bool* recording, bool* stateChanged,
                                         double* sampleInTimeline, bool* cycling, double* cycleStartBeat,
                                         double* cycleEndBeat);

struct HostCallbackInfo {
  void* user = nullptr;
  BeatAndTempoProc beatAndTempo = nullptr;
  MusicalTimeLocationProc musicalTimeLocation = nullptr;
  TransportStateProc transportState = nullptr;
  TransportState2Proc transportState2 = nullptr;
};
static_assert(sizeof(HostCallbackInfo) == 40);

// Parameter units that a text or a flag depends on.
enum ParameterUnit : uint32_t {
  kUnitGeneric = 0,
  kUnitBoolean = 2,
  kUnitPercent = 3,
  kUnitSeconds = 4,
  kUnitSampleFrames = 5,
  kUnitPhase = 6,
  kUnitHertz = 8,
  kUnitCents = 9,
  kUnitRelativeSemiTones = 10,
  kUnitDecibels = 13,
  kUnitIndexed = 14,
  kUnitDegrees = 15,
  kUnitAbsoluteCents = 20,
  kUnitOctaves = 21,
  kUnitBpm = 22,
  kUnitBeats = 23,
  kUnitMilliseconds = 24,
  kUnitCustomUnit = 26,
};

constexpr uint32_t kParameterFlagValuesHaveStrings = 1u << 21;
constexpr uint32_t kParameterFlagHasClump = 1u << 20;
constexpr uint32_t kParameterFlagHasName = 1u << 27;     // `name` is set
constexpr uint32_t kParameterFlagNameRelease = 1u << 4;  // the receiver frees `name` and `unitName`
constexpr uint32_t kParameterFlagMeterReadOnly = 1u << 15;
constexpr uint32_t kParameterFlagNonRealTime = 1u << 29;
constexpr uint32_t kParameterFlagReadable = 1u << 30;
constexpr uint32_t kParameterFlagWritable = 1u << 31;

struct ParameterInfo {
  char cName[52] = {};
  plist_t unitName = nullptr;  // string node: the custom unit's name
  uint32_t clumpId = 0;
  plist_t name = nullptr;  // string node, with kParameterFlagHasName
  uint32_t unit = 0;
  float minValue = 0.0f;
  float maxValue = 0.0f;
  float defaultValue = 0.0f;
  uint32_t flags = 0;
};

struct ParameterStringFromValue {
  uint32_t id = 0;
  const float* value = nullptr;
  plist_t text = nullptr;  // out: a string node, owned by the caller
};

struct ParameterNameInfo {
  uint32_t id = 0;  // for the clump name: the clump id
  int32_t desiredLength = 0;  // 0: full length
  plist_t name = nullptr;     // out: a string node, owned by the caller
};

// An immediate parameter change scheduled for a render call.
struct ParameterEvent {
  uint32_t scope = kScopeGlobal;
  uint32_t element = 0;
  uint32_t id = 0;
  uint32_t kind = 1;  // 1 immediate
  uint32_t bufferOffset = 0;
  uint32_t durationInFrames = 0;  // unused for immediate changes
  float value = 0.0f;
  float reserved = 0.0f;
};

// ARA's property records (magic 'ArA!').
constexpr uint32_t kAraMagic = fourCc("ArA!");

struct AraFactoryRecord {
  uint32_t magic = kAraMagic;
  uint32_t pad = 0;
  const void* factory = nullptr;  // out
};
static_assert(sizeof(AraFactoryRecord) == 16);

struct AraBindingRecord {
  uint32_t magic = kAraMagic;
  uint32_t pad = 0;
  const void* documentController = nullptr;
  const void* extension = nullptr;  // out
  uint32_t knownRoles = 0;
  uint32_t assignedRoles = 0;
};
static_assert(sizeof(AraBindingRecord) == 32);

// Editor views. A view is the unit's own window content; the platform's
// view objects are stood in for by this interface.
class AuView {
 public:
  virtual ~AuView() = default;
  virtual double width() = 0;
  virtual double height() = 0;
  virtual uint32_t autoresizingMask() = 0;  // 0x2 width-sizable, 0x10 height-sizable
  virtual void setFrame(double width, double height) = 0;
  virtual void attach(void* parent) = 0;
  virtual void detach() = 0;
  // Called after every frame change, also those the host makes; null stops it.
  virtual void observeFrame(std::function<void()> observer) = 0;
};

class AuViewController {
 public:
  virtual ~AuViewController() = default;
  virtual AuView* view() = 0;  // owned by the controller
  virtual double preferredWidth() = 0;
  virtual double preferredHeight() = 0;
};

// RequestViewController's value is a pointer to this record (8 bytes). The
// unit copies `done` while the property is set and calls it once, on any
// thread, with a controller the receiver then owns, or null.
struct ViewControllerRequest {
  std::function<void(AuViewController*)> done;
};

// CocoaUI's value: the unit's view factory, null when it has none; a
// factory that does not make views of this platform reports false from
// conformsToViewProtocol.
class AuViewFactory {
 public:
  virtual ~AuViewFactory() = default;
  virtual bool conformsToViewProtocol() = 0;
  virtual AuView* makeView(double width, double height) = 0;  // owned by the caller
};

struct CocoaViewInfo {
  const char* bundleLocation = nullptr;  // where the factory comes from; null: nowhere
  AuViewFactory* factory = nullptr;      // owned by the caller
};
static_assert(sizeof(CocoaViewInfo) == 16);

// What the listener reports: a parameter's value change or gesture, or a
// property change.
enum ListenerEventType : uint32_t {
  kEventValueChange = 0,
  kEventBeginGesture = 1,
  kEventEndGesture = 2,
  kEventPropertyChange = 3,
};

struct ListenerEvent {
  ListenerEventType type = kEventValueChange;
  uint32_t id = 0;  // parameter id, or property for kEventPropertyChange
  uint32_t scope = kScopeGlobal;
  uint32_t element = 0;
};

constexpr uint32_t kAnyParameter = 0xFFFFFFFF;

class AuListenerSink {
 public:
  virtual ~AuListenerSink() = default;
  // Main thread; `value` is the new value of a value change.
  virtual void onListenerEvent(const ListenerEvent& event, float value) = 0;
};

// One component instance. Destroying it disposes the instance.
class AuUnit {
 public:
  virtual ~AuUnit() = default;
  virtual OSStatus getPropertyInfo(uint32_t property, uint32_t scope, uint32_t element, uint32_t* size,
                                   bool* writable) = 0;
  virtual OSStatus getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data, uint32_t* size) = 0;
  // A null `data` clears the property (a render callback).
  virtual OSStatus setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                               uint32_t size) = 0;
  virtual OSStatus initialize() = 0;
  virtual OSStatus uninitialize() = 0;
  virtual OSStatus reset(uint32_t scope, uint32_t element) = 0;
  virtual OSStatus render(uint32_t* actionFlags, const AudioTimeStamp* time, uint32_t bus, uint32_t frames,
                          AudioBufferList* data) = 0;
  virtual OSStatus scheduleParameters(const ParameterEvent* events, uint32_t count) = 0;
  virtual OSStatus getParameter(uint32_t id, uint32_t scope, uint32_t element, float* value) = 0;
  virtual OSStatus setParameter(uint32_t id, uint32_t scope, uint32_t element, float value, uint32_t offset) = 0;
  virtual OSStatus midiEvent(uint32_t status, uint32_t data1, uint32_t data2, uint32_t offset) = 0;

  // The event listener of this unit: made at most once, delivering on the
  // main thread every `interval` seconds at most.
  virtual OSStatus createListener(AuListenerSink* sink, double interval, double granularity) = 0;
  virtual OSStatus addListenerEvent(const ListenerEvent& event) = 0;
  virtual OSStatus removeListenerEvent(const ListenerEvent& event) = 0;
  // Tells the unit's other listeners that a parameter changed; the host's
  // own listener is the sender and does not hear it.
  virtual OSStatus notifyParameterListeners(uint32_t id, uint32_t scope, uint32_t element) = 0;
  virtual void disposeListener() = 0;
};

using Component = const void*;

class AuRegistry {
 public:
  virtual ~AuRegistry() = default;
  // The next registered component after `after` (null: from the start)
  // that matches `match`; null when there is none.
  virtual Component findNext(Component after, const ComponentDescription& match) = 0;
  virtual bool getDescription(Component component, ComponentDescription& out) = 0;
  virtual bool copyName(Component component, std::string& name) = 0;  // false: the component has no name
  virtual OSStatus getVersion(Component component, uint32_t& version) = 0;
  // Calls `done` once, now or later, on any thread, with an instance or a
  // failure status.
  virtual void instantiate(Component component, uint32_t options,
                           std::function<void(std::unique_ptr<AuUnit>, OSStatus)> done) = 0;
};

// The registry of this system: empty on Linux.
std::shared_ptr<AuRegistry> makeSystemRegistry();

}  // namespace zent::host::au
