// The VST3 interfaces this host calls or offers, written from the published
// documentation of the format: interface ids, method order, result codes and
// record layouts for Linux x86-64 (no COM layout: an interface id is its four
// 32-bit words in big-endian byte order; records have natural alignment;
// interfaces are C++ classes whose virtual methods form the table in the
// order written, with no virtual destructor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zent::host::vst3 {

using tresult = int32_t;
using TBool = uint8_t;
using char16 = char16_t;
using TChar = char16_t;
using String128 = TChar[128];
using FIDString = const char*;
using TUID = char[16];
using ParamID = uint32_t;
using ParamValue = double;
using UnitID = int32_t;
using SpeakerArrangement = uint64_t;

constexpr tresult kNoInterface = -1;
constexpr tresult kResultOk = 0;
constexpr tresult kResultTrue = 0;
// Failure codes 1 to 6 are positive and a "no" is nonzero, so neither a sign test nor `if
// (result)` works: compare with kResultOk.
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
constexpr tresult kInternalError = 4;
constexpr tresult kNotInitialized = 5;
constexpr tresult kOutOfMemory = 6;

// A 16-byte interface or class id.
struct Uid {
  char bytes[16];
  // A TUID parameter decays to a plain pointer, hence the argument type. memcmp covers all 16
  // bytes, where a string compare would stop at the zero bytes that open kFUnknownIid. A null
  // pointer equals no id.
  bool operator==(const char* other) const { return other && std::memcmp(bytes, other, 16) == 0; }
};

// Shifts of 24, 16, 8 and 0 put the high byte first whatever the machine's byte order: a first
// word of 0x22888DDB fills bytes 0 to 3 with 0x22, 0x88, 0x8D, 0xDB.
constexpr Uid makeUid(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Uid uid{};
  const uint32_t words[4] = {a, b, c, d};
  for (int w = 0; w < 4; ++w) {
    for (int k = 0; k < 4; ++k) uid.bytes[4 * w + k] = char((words[w] >> (24 - 8 * k)) & 0xFF);
  }
  return uid;
}

// Interface ids.
inline constexpr Uid kFUnknownIid = makeUid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr Uid kIPluginBaseIid = makeUid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Uid kIPluginFactoryIid = makeUid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Uid kIPluginFactory2Iid = makeUid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr Uid kIPluginFactory3Iid = makeUid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
inline constexpr Uid kIComponentIid = makeUid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr Uid kIAudioProcessorIid = makeUid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Uid kIEditControllerIid = makeUid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Uid kIEditController2Iid = makeUid(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);
inline constexpr Uid kIConnectionPointIid = makeUid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr Uid kIMessageIid = makeUid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
inline constexpr Uid kIAttributeListIid = makeUid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
inline constexpr Uid kIComponentHandlerIid = makeUid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr Uid kIComponentHandler2Iid = makeUid(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);
inline constexpr Uid kIUnitInfoIid = makeUid(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
inline constexpr Uid kIUnitDataIid = makeUid(0x6C389611, 0xD391455C, 0xB870B833, 0x94A0EFDD);
inline constexpr Uid kIProgramListDataIid = makeUid(0x8683B01F, 0x7B354F70, 0xA2651DEC, 0x353AF4FF);
inline constexpr Uid kIMidiMappingIid = makeUid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
inline constexpr Uid kIBStreamIid = makeUid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Uid kIParameterChangesIid = makeUid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Uid kIParamValueQueueIid = makeUid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
inline constexpr Uid kIEventListIid = makeUid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
inline constexpr Uid kIHostApplicationIid = makeUid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr Uid kIPlugInterfaceSupportIid = makeUid(0x4FB58B9E, 0x9EAA4E0F, 0xAB361C1C, 0xCCB56FEA);
inline constexpr Uid kIPlugViewIid = makeUid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Uid kIPlugFrameIid = makeUid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
// The VST3 companion entry points of ARA 2.
inline constexpr Uid kAraIPlugInEntryPointIid = makeUid(0x12814E54, 0xA1CE4076, 0x82B96813, 0x16950BD6);
inline constexpr Uid kAraIPlugInEntryPoint2Iid = makeUid(0xCD9A5913, 0xC9EB46D7, 0x96CA53AD, 0xD1DB89F5);

// Root of the interfaces below: its three slots open each table, so an object can be queried,
// retained and released through a pointer to any of them. Objects end through release(), not
// through delete on an interface pointer; a virtual destructor would add slots and shift the later
// ones.
class FUnknown {
 public:
  // A pointer handed out on success carries a reference that the caller must release.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32_t addRef() = 0;
  virtual uint32_t release() = 0;
};

class IBStream : public FUnknown {
 public:
  enum SeekMode : int32_t { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };
  // The byte count is optional for the caller, as is the result of seek(), so an implementation
  // has to accept null there.
  virtual tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) = 0;
  virtual tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) = 0;
  virtual tresult seek(int64_t pos, int32_t mode, int64_t* result) = 0;
  virtual tresult tell(int64_t* pos) = 0;
};

// Shared base of IComponent and IEditController. initialize() comes before other work with the
// object, and terminate() pairs with it before the last release.
class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

// Factory records.
struct PFactoryInfo {
  // The plug-in fills these fixed arrays, so bound each read by the array's size instead of
  // relying on a terminating zero.
  char vendor[64];
  char url[256];
  char email[128];
  int32_t flags;
};
// 64 + 256 + 128 + 4, without padding. The plug-in writes through a pointer to this record, so a
// smaller one would be overrun.
static_assert(sizeof(PFactoryInfo) == 452);

struct PClassInfo {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
};
static_assert(sizeof(PClassInfo) == 116);

struct PClassInfo2 {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
  uint32_t classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};
// The 116 bytes of PClassInfo come first, in the same order; then 4 + 128 + 3 * 64 = 324 more make
// 440.
static_assert(sizeof(PClassInfo2) == 440);

// Only four of the texts are UTF-16 here; category and subCategories stay 8-bit. Each of the four
// grows by 64 bytes over PClassInfo2: 440 + 4 * 64 = 696.
struct PClassInfoW {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char16 name[64];
  uint32_t classFlags;
  char subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};
static_assert(sizeof(PClassInfoW) == 696);

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32_t countClasses() = 0;
  virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;
  // Both ids are typed as strings but point to 16 raw bytes that may contain zeros, so they must
  // not be measured or copied as text.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

// Inheritance puts the new slot after the older ones, so this pointer also serves as an
// IPluginFactory. Get it by queryInterface and not by a cast: the table of a factory without this
// interface ends earlier.
class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
};

// Buses.
enum MediaTypes : int32_t { kAudio = 0, kEvent = 1 };
enum BusDirections : int32_t { kInput = 0, kOutput = 1 };
enum BusTypes : int32_t { kMain = 0, kAux = 1 };
// A bit of BusInfo::flags.
constexpr uint32_t kDefaultActive = 1;

struct BusInfo {
  int32_t mediaType;
  int32_t direction;
  int32_t channelCount;
  String128 name;
  int32_t busType;
  uint32_t flags;
};
// The name takes 128 * 2 = 256 bytes and the five other fields 4 each, which gives 276.
static_assert(sizeof(BusInfo) == 276);

struct RoutingInfo {
  int32_t mediaType;
  int32_t busIndex;
  int32_t channel;
};

class IComponent : public IPluginBase {
 public:
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(int32_t mode) = 0;
  virtual int32_t getBusCount(int32_t type, int32_t dir) = 0;
  virtual tresult getBusInfo(int32_t type, int32_t dir, int32_t index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  // A bus stays inactive until the host switches it on here, even one flagged kDefaultActive.
  virtual tresult activateBus(int32_t type, int32_t dir, int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

// Processing.
constexpr SpeakerArrangement kSpeakerM = 0x80000;
// An arrangement has one bit per speaker, so its channel count is the number of set bits: 3 has
// two, kSpeakerM has one.
constexpr SpeakerArrangement kStereo = 3;
enum ProcessModes : int32_t { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
enum SymbolicSampleSizes : int32_t { kSample32 = 0, kSample64 = 1 };

struct ProcessSetup {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t maxSamplesPerBlock;
  double sampleRate;
};
// The three integers end at 12; 4 bytes of padding align the double at 16, and it ends at 24.
static_assert(sizeof(ProcessSetup) == 24);

struct AudioBusBuffers {
  int32_t numChannels;
  // Bit n marks channel n as silent: channels 0 and 1 both silent give 3.
  uint64_t silenceFlags;
  // One pointer to an array of channel pointers, seen as either type; symbolicSampleSize in
  // ProcessData tells which member applies.
  union {
    float** channelBuffers32;
    double** channelBuffers64;
  };
};
static_assert(sizeof(AudioBusBuffers) == 24);

struct Chord {
  uint8_t keyNote;
  uint8_t rootNote;
  int16_t chordMask;
};

struct FrameRate {
  uint32_t framesPerSecond;
  uint32_t flags;
};

struct ProcessContext {
  // Transport states and validity bits share one word. A field with a Valid bit may be read only
  // while that bit is set: playing with a known tempo gives 2 + 1024 = 1026. sampleRate and
  // projectTimeSamples have no bit and must be filled in every time.
  enum StatesAndFlags : uint32_t {
    kPlaying = 1 << 1,
    kCycleActive = 1 << 2,
    kRecording = 1 << 3,
    kSystemTimeValid = 1 << 8,
    kProjectTimeMusicValid = 1 << 9,
    kTempoValid = 1 << 10,
    kBarPositionValid = 1 << 11,
    kCycleValid = 1 << 12,
    kTimeSigValid = 1 << 13,
    kSmpteValid = 1 << 14,
    kClockValid = 1 << 15,
    kContTimeValid = 1 << 17,
    kChordValid = 1 << 18,
  };
  uint32_t state;
  double sampleRate;
  int64_t projectTimeSamples;
  int64_t systemTime;
  int64_t continousTimeSamples;
  double projectTimeMusic;
  double barPositionMusic;
  double cycleStartMusic;
  double cycleEndMusic;
  double tempo;
  int32_t timeSigNumerator;
  int32_t timeSigDenominator;
  Chord chord;
  int32_t smpteOffsetSubframes;
  FrameRate frameRate;
  int32_t samplesToNextClock;
};
static_assert(sizeof(ProcessContext) == 112);
// `state` and its padding take 8 bytes, and eight 8-byte fields follow: 8 + 64 = 72. After tempo
// come 28 bytes of smaller fields, up to 108, which alignment rounds to 112.
static_assert(offsetof(ProcessContext, tempo) == 72);

// The changes of one parameter within one process block. Offsets count samples from the start of
// the block, and values are normalized to 0..1.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual int32_t getPointCount() = 0;
  virtual tresult getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) = 0;
  virtual tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) = 0;
};

class IParameterChanges : public FUnknown {
 public:
  virtual int32_t getParameterCount() = 0;
  // The queue belongs to the list: the caller receives no reference and must not release it.
  virtual IParamValueQueue* getParameterData(int32_t index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) = 0;
};

// Events.
enum EventTypes : uint16_t {
  kNoteOnEvent = 0,
  kNoteOffEvent = 1,
  kDataEvent = 2,
  kPolyPressureEvent = 3,
  kNoteExpressionValueEvent = 4,
  kNoteExpressionTextEvent = 5,
  kChordEvent = 6,
  kScaleEvent = 7,
  kLegacyMIDICCOutEvent = 65535,
};
// A bit of Event::flags.
constexpr uint16_t kIsLive = 1;
// MIDI controllers use 0 to 127; the next two numbers let channel pressure and pitch bend go
// through the same controller mapping.
constexpr int16_t kAfterTouch = 128;
constexpr int16_t kPitchBend = 129;

struct NoteOnEvent {
  int16_t channel;
  int16_t pitch;
  float tuning;
  float velocity;
  int32_t length;
  int32_t noteId;
};

// After channel and pitch the field order differs from NoteOnEvent: offset 4 is velocity here and
// tuning there. Read each record only through its own union member.
struct NoteOffEvent {
  int16_t channel;
  int16_t pitch;
  float velocity;
  int32_t noteId;
  float tuning;
};

struct PolyPressureEvent {
  int16_t channel;
  int16_t pitch;
  float pressure;
  int32_t noteId;
};

struct DataEvent {
  uint32_t size;
  uint32_t type;
  // The bytes stay with the sender of the event, so a receiver that needs them after the process
  // call has to copy them.
  const uint8_t* bytes;
};

struct LegacyMIDICCOutEvent {
  uint8_t controlNumber;
  int8_t channel;
  int8_t value;
  // Second 7-bit half for messages that need one. Pitch bend puts the low half in `value`: the
  // centre, 8192 = 64 * 128, is value 0 and value2 64.
  int8_t value2;
};

struct Event {
  int32_t busIndex;
  int32_t sampleOffset;
  double ppqPosition;
  uint16_t flags;
  uint16_t type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    PolyPressureEvent polyPressure;
    DataEvent data;
    LegacyMIDICCOutEvent midiCCOut;
    uint8_t unionBytes[24];
  };
};
// NoteOnEvent is the longest record with 20 bytes, but the pointer in DataEvent aligns the union
// to 8, which makes it 24. The fields before it end at 20, so it starts at 24 and the whole is 48.
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, noteOn) == 24);

class IEventList : public FUnknown {
 public:
  virtual int32_t getEventCount() = 0;
  virtual tresult getEvent(int32_t index, Event& e) = 0;
  virtual tresult addEvent(Event& e) = 0;
};

struct ProcessData {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t numSamples;
  int32_t numInputs;
  int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  // This list, the event lists and the context are optional, so a plug-in has to test each pointer
  // for null before use.
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};
// Five integers take 20 bytes, padding brings the first pointer to 24, and seven pointers add 56.
static_assert(sizeof(ProcessData) == 80);

class IAudioProcessor : public FUnknown {
 public:
  // Each array has one entry per bus. A plug-in may refuse the proposal; getBusArrangement() then
  // tells what it uses instead.
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t numIns, SpeakerArrangement* outputs,
                                     int32_t numOuts) = 0;
  virtual tresult getBusArrangement(int32_t dir, int32_t index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(int32_t symbolicSampleSize) = 0;
  virtual uint32_t getLatencySamples() = 0;
  // Belongs before setActive(true): the plug-in may size its buffers from maxSamplesPerBlock,
  // which numSamples must not exceed afterwards.
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  // Nested inside the active state: switched on after setActive(true) and off before
  // setActive(false).
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  // 0 means no tail, and the largest uint32_t means an endless one.
  virtual uint32_t getTailSamples() = 0;
};

// Edit controller.
struct ParameterInfo {
  enum ParameterFlags : int32_t {
    kCanAutomate = 1,
    kIsReadOnly = 2,
    kIsWrapAround = 4,
    kIsList = 8,
    kIsHidden = 16,
    kIsProgramChange = 32768,
    kIsBypass = 65536,
  };
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // The number of steps, one less than the number of values; 0 means continuous. With 3 steps the
  // four values sit at normalized 0, 1/3, 2/3 and 1.
  int32_t stepCount;
  ParamValue defaultNormalizedValue;
  UnitID unitId;
  int32_t flags;
};
// The id and three 256-byte strings end at 772 and stepCount at 776, a multiple of 8, so the
// double needs no padding; 784 + 4 + 4 = 792.
static_assert(sizeof(ParameterInfo) == 792);

// One call can carry several bits, so test each instead of comparing the whole: changed latency
// and titles arrive together as 8 + 16 = 24.
enum RestartFlags : int32_t {
  kReloadComponent = 1 << 0,
  kIoChanged = 1 << 1,
  kParamValuesChanged = 1 << 2,
  kLatencyChanged = 1 << 3,
  kParamTitlesChanged = 1 << 4,
  kMidiCCAssignmentChanged = 1 << 5,
  kPrefetchableSupportChanged = 1 << 8,
  kParamIDMappingChanged = 1 << 11,
};

class IComponentHandler : public FUnknown {
 public:
  // beginEdit() and endEdit() enclose the performEdit() calls of one gesture, so that a host can
  // record a knob drag as a single change.
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32_t flags) = 0;
};

// Not derived from IComponentHandler, so a plug-in reaches it from the handler only through
// queryInterface.
class IComponentHandler2 : public FUnknown {
 public:
  virtual tresult setDirty(TBool state) = 0;
  virtual tresult requestOpenEditor(FIDString name) = 0;
  virtual tresult startGroupEdit() = 0;
  virtual tresult finishGroupEdit() = 0;
};

struct ViewRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

class IPlugView;

class IPlugFrame : public FUnknown {
 public:
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
};

class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  // `type` decides what `parent` really is, so ask isPlatformTypeSupported() first. A successful
  // call is paired with removed().
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, int16_t keyCode, int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16 key, int16_t keyCode, int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  // The view may correct the rectangle in place, so read it again after the call.
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IEditController : public IPluginBase {
 public:
  // Takes the state saved by IComponent::getState(), so that the controller shows the component's
  // values. The two methods after it carry the controller's own, separate state.
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(int32_t paramIndex, ParameterInfo& info) = 0;
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  // Changes only the controller's side; the processor learns of the value through
  // inputParameterChanges.
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // A view comes back with one reference that the caller owns; null means there is none.
  virtual IPlugView* createView(FIDString name) = 0;
};

struct UnitInfo {
  UnitID id;
  UnitID parentUnitId;
  String128 name;
  // -1 when the unit has no program list.
  int32_t programListId;
};
static_assert(sizeof(UnitInfo) == 268);


struct ProgramListInfo {
  int32_t id;
  String128 name;
  int32_t programCount;
};

class IUnitInfo : public FUnknown {
 public:
  virtual int32_t getUnitCount() = 0;
  virtual tresult getUnitInfo(int32_t unitIndex, UnitInfo& info) = 0;
  virtual int32_t getProgramListCount() = 0;
  virtual tresult getProgramListInfo(int32_t listIndex, ProgramListInfo& info) = 0;
  virtual tresult getProgramName(int32_t listId, int32_t programIndex, String128 name) = 0;
  virtual tresult getProgramInfo(int32_t listId, int32_t programIndex, const char* attributeId, String128 value) = 0;
  virtual tresult hasProgramPitchNames(int32_t listId, int32_t programIndex) = 0;
  virtual tresult getProgramPitchName(int32_t listId, int32_t programIndex, int16_t midiPitch, String128 name) = 0;
  virtual UnitID getSelectedUnit() = 0;
  virtual tresult selectUnit(UnitID id) = 0;
  virtual tresult getUnitByBus(int32_t type, int32_t dir, int32_t busIndex, int32_t channel, UnitID& unitId) = 0;
  // With programIndex -1 the first argument is a unit id, otherwise a program list id.
  virtual tresult setUnitProgramData(int32_t listOrUnitId, int32_t programIndex, IBStream* data) = 0;
};

class IMidiMapping : public FUnknown {
 public:
  // The event list has no incoming controller events, so a host asks here which parameter stands
  // for a controller and sends a parameter change instead.
  virtual tresult getMidiControllerAssignment(int32_t busIndex, int16_t channel, int16_t midiControllerNumber,
                                              ParamID& id) = 0;
};

// Messages between component and controller.
using AttrID = const char*;

class IAttributeList : public FUnknown {
 public:
  virtual tresult setInt(AttrID id, int64_t value) = 0;
  virtual tresult getInt(AttrID id, int64_t& value) = 0;
  virtual tresult setFloat(AttrID id, double value) = 0;
  virtual tresult getFloat(AttrID id, double& value) = 0;
  virtual tresult setString(AttrID id, const TChar* string) = 0;
  // The size counts bytes, not characters: a TChar[128] buffer is passed as 256.
  virtual tresult getString(AttrID id, TChar* string, uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(AttrID id, const void* data, uint32_t sizeInBytes) = 0;
  // `data` is set to point into the list's own storage, so copy what must outlast the attribute.
  virtual tresult getBinary(AttrID id, const void*& data, uint32_t& sizeInBytes) = 0;
};

class IMessage : public FUnknown {
 public:
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  // The list belongs to the message and comes without a reference to release.
  virtual IAttributeList* getAttributes() = 0;
};

class IConnectionPoint : public FUnknown {
 public:
  // Links one direction only: the host calls it on both sides, and undoes both before letting go
  // of either.
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
};

// Host context.
class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(String128 name) = 0;
  // Plug-ins obtain their IMessage and IAttributeList objects through this call, and own the
  // reference they get.
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
};

class IPlugInterfaceSupport : public FUnknown {
 public:
  virtual tresult isPlugInterfaceSupported(const TUID iid) = 0;
};

// ARA 2's VST3 companion entry points (the ARA records stay opaque here).
class AraIPlugInEntryPoint : public FUnknown {
 public:
  virtual const void* getFactory() = 0;
  virtual const void* bindToDocumentController(const void* documentControllerRef) = 0;
};

class AraIPlugInEntryPoint2 : public FUnknown {
 public:
  virtual const void* bindToDocumentControllerWithRoles(const void* documentControllerRef, uint32_t knownRoles,
                                                        uint32_t assignedRoles) = 0;
};

// The module's exported functions on Linux.
using GetFactoryProc = IPluginFactory* (*)();
using ModuleEntryProc = bool (*)(void*);
using ModuleExitProc = bool (*)();

}  // namespace zent::host::vst3
