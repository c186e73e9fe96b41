// The ARA 2 interface as this host and its test plug-in use it: the factory,
// the document controller and its host side, the plug-in extension and the
// property records, written by this project. Every record starts with its
// declared size; a side reads only the members its peer declared.
//
// References made by one side are opaque to the other: the plug-in's objects
// are the `...Ref` types, the host's objects travel as `ARAHostRef`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zent::host::ara {

using ARASize = size_t;
using ARABool = uint8_t;
using ARAHostRef = void*;

// Each kind of plug-in object gets its own incomplete type, so the compiler rejects a region
// reference where a source reference is due. Host references are plain void pointers and get no
// such check, so a function receiving one has to cast it to the type that was handed out.
struct ARADocumentControllerOpaque;
struct ARAMusicalContextOpaque;
struct ARARegionSequenceOpaque;
struct ARAAudioSourceOpaque;
struct ARAAudioModificationOpaque;
struct ARAPlaybackRegionOpaque;
struct ARARendererOpaque;
using ARADocumentControllerRef = ARADocumentControllerOpaque*;
using ARAMusicalContextRef = ARAMusicalContextOpaque*;
using ARARegionSequenceRef = ARARegionSequenceOpaque*;
using ARAAudioSourceRef = ARAAudioSourceOpaque*;
using ARAAudioModificationRef = ARAAudioModificationOpaque*;
using ARAPlaybackRegionRef = ARAPlaybackRegionOpaque*;
using ARARendererRef = ARARendererOpaque*;

// API generations: 4 is ARA 2.0 final; 3 and lower are ARA 1.
constexpr int32_t kApiGenerationAra2 = 4;
// Ceiling for the generation the host asks for. A plug-in whose highest is 5 is asked for 5, while
// one that goes up to 8 is asked for 6.
constexpr int32_t kApiGenerationHighestHosted = 6;

// Roles: playback renderer, editor renderer, editor view.
constexpr uint32_t allAraRoles = 7;

// Content types the host serves.
constexpr int32_t kContentTempoEntries = 20;
// The content type decides how event data is read: tempo entries arrive as ARAContentTempoEntry
// records, bar signatures as ARAContentBarSignature records.
constexpr int32_t kContentBarSignatures = 21;
constexpr int32_t kContentGradeApproved = 3;

// The property records hold this by pointer, and null means the object has no colour. The host
// passes null for the context, the sequence and the regions it makes.
struct ARAColor {
  float r, g, b;
};

// A length, not an end point, follows the start: seconds 8 to 12 are {8, 4}. Functions that take a
// pointer to a range read null as the whole extent.
struct ARAContentTimeRange {
  double start;
  double duration;
};

// Ties a moment in seconds to a position in quarter notes. Tempo is stored nowhere and follows
// from two neighbours: {0, 0} and {2, 4} put four quarters into two seconds, which is 120 beats
// per minute. One entry alone therefore gives no tempo.
struct ARAContentTempoEntry {
  double timePosition;
  double quarterPosition;
};

// The position counts quarter notes, not seconds, unlike the time in a tempo entry. A bar lasts
// numerator * 4 / denominator quarters, so both 3/4 and 6/8 give bars of 3.
struct ARAContentBarSignature {
  int32_t numerator;
  int32_t denominator;
  double position;
};
// Event records carry no structSize and cross the interface as untyped pointers, so neither side
// could notice a different layout. Two 4-byte integers and one double make 16 bytes with no
// padding.
static_assert(sizeof(ARAContentTempoEntry) == 16 && sizeof(ARAContentBarSignature) == 16);

using ARAAssertFunction = void (*)(int32_t category, const void* problematicArgument, const char* diagnosis);

// The assert function is passed by the address of a variable that holds it, not as the function
// itself. That variable must outlive the plug-in's use of ARA, so it cannot be a local.
struct ARAInterfaceConfiguration {
  ARASize structSize;
  int32_t desiredApiGeneration;
  ARAAssertFunction* assertFunctionAddress;
};
constexpr ARASize kInterfaceConfigurationSize = 20;

// Property records with the sizes the host declares for them.
struct ARADocumentProperties {
  ARASize structSize;
  const char* name;
};
// Both members count: 8 bytes of structSize and an 8-byte pointer.
constexpr ARASize kDocumentPropertiesSize = 16;

struct ARAMusicalContextProperties {
  ARASize structSize;
  const char* name;
  int32_t orderIndex;
  const ARAColor* color;
};
constexpr ARASize kMusicalContextPropertiesSize = 28;

// The sequence names its musical context, so the context has to be created first and destroyed
// last.
struct ARARegionSequenceProperties {
  ARASize structSize;
  const char* name;
  int32_t orderIndex;
  ARAMusicalContextRef musicalContextRef;
  const ARAColor* color;
};
constexpr ARASize kRegionSequencePropertiesSize = 36;

struct ARAAudioSourceProperties {
  ARASize structSize;
  const char* name;
  // Saved edits find their object again through this id, so it must be the same when an archive is
  // restored as when it was stored. The display name may change freely.
  const char* persistentID;
  // Counted per channel: one second of stereo at 48000 Hz is 48000, not 96000.
  int64_t sampleCount;
  double sampleRate;
  int32_t channelCount;
  // Nonzero tells the plug-in that 32-bit float samples would lose some of the file's precision,
  // so reading in 64 bits is worth the cost.
  ARABool merits64BitSamples;
  int32_t channelArrangementDataType;
  const void* channelArrangement;
};
constexpr ARASize kAudioSourcePropertiesSize = 60;

struct ARAAudioModificationProperties {
  ARASize structSize;
  const char* name;
  const char* persistentID;
};
// Three members of 8 bytes each, so name and persistentID are both declared.
constexpr ARASize kAudioModificationPropertiesSize = 24;

// Maps a stretch of a modification's audio onto the song's timeline. Start and duration are given
// once for each side, and equal durations mean the audio plays at its own speed.
struct ARAPlaybackRegionProperties {
  ARASize structSize;
  int32_t transformationFlags;
  double startInModificationTime;
  double durationInModificationTime;
  double startInPlaybackTime;
  double durationInPlaybackTime;
  ARAMusicalContextRef musicalContextRef;
  ARARegionSequenceRef regionSequenceRef;
  const char* name;
  const ARAColor* color;
};
constexpr ARASize kPlaybackRegionPropertiesSize = 76;

// The five host tables. The first argument of every function is the
// controller host reference the table came with.
struct ARAAudioAccessControllerInterface {
  ARASize structSize;
  // The sample format is fixed here for the reader's whole life. The returned reference is what
  // the read and destroy functions take, not the audio source's.
  ARAHostRef (*createAudioReaderForSource)(ARAHostRef controller, ARAHostRef audioSource, ARABool use64Bit);
  // Takes one buffer per channel, each with room for samplesPerChannel samples. They are untyped
  // because the reader decides: double when it was created with use64Bit set, float otherwise.
  ARABool (*readAudioSamples)(ARAHostRef controller, ARAHostRef reader, int64_t samplePosition,
                              int64_t samplesPerChannel, void* const* buffers);
  void (*destroyAudioReader)(ARAHostRef controller, ARAHostRef reader);
};

struct ARAArchivingControllerInterface {
  ARASize structSize;
  // The reader reference is the one the host passed to restoreObjectsFromArchive. It stands for
  // one restore and means nothing after that call has returned.
  ARASize (*getArchiveSize)(ARAHostRef controller, ARAHostRef archiveReader);
  ARABool (*readBytesFromArchive)(ARAHostRef controller, ARAHostRef archiveReader, ARASize position,
                                  ARASize length, uint8_t* buffer);
  // The position lets the plug-in write out of order or go back, for example to fill in a header
  // after the data behind it.
  ARABool (*writeBytesToArchive)(ARAHostRef controller, ARAHostRef archiveWriter, ARASize position,
                                 ARASize length, const uint8_t* buffer);
  void (*notifyDocumentArchivingProgress)(ARAHostRef controller, float value);
  void (*notifyDocumentUnarchivingProgress)(ARAHostRef controller, float value);
  // Tells the plug-in which of its archive formats it is about to read, as the host may restore
  // one stored under a compatible older id.
  const char* (*getDocumentArchiveID)(ARAHostRef controller, ARAHostRef archiveReader);
};

struct ARAContentAccessControllerInterface {
  ARASize structSize;
  ARABool (*isMusicalContextContentAvailable)(ARAHostRef controller, ARAHostRef musicalContext, int32_t type);
  int32_t (*getMusicalContextContentGrade)(ARAHostRef controller, ARAHostRef musicalContext, int32_t type);
  ARAHostRef (*createMusicalContextContentReader)(ARAHostRef controller, ARAHostRef musicalContext, int32_t type,
                                                  const ARAContentTimeRange* range);
  ARABool (*isAudioSourceContentAvailable)(ARAHostRef controller, ARAHostRef audioSource, int32_t type);
  int32_t (*getAudioSourceContentGrade)(ARAHostRef controller, ARAHostRef audioSource, int32_t type);
  ARAHostRef (*createAudioSourceContentReader)(ARAHostRef controller, ARAHostRef audioSource, int32_t type,
                                               const ARAContentTimeRange* range);
  int32_t (*getContentReaderEventCount)(ARAHostRef controller, ARAHostRef reader);
  // Events are numbered from 0 to one below the reader's event count. The result is untyped
  // because its record depends on the content type the reader was created for.
  const void* (*getContentReaderDataForEvent)(ARAHostRef controller, ARAHostRef reader, int32_t index);
  void (*destroyContentReader)(ARAHostRef controller, ARAHostRef reader);
};

// The plug-in calls these from inside the host's notifyModelUpdates call, so changes reach the
// host when it asks for them and not at arbitrary moments.
struct ARAModelUpdateControllerInterface {
  ARASize structSize;
  void (*notifyAudioSourceAnalysisProgress)(ARAHostRef controller, ARAHostRef audioSource, int32_t state,
                                            float value);
  void (*notifyAudioSourceContentChanged)(ARAHostRef controller, ARAHostRef audioSource,
                                          const ARAContentTimeRange* range, int32_t flags);
  void (*notifyAudioModificationContentChanged)(ARAHostRef controller, ARAHostRef audioModification,
                                                const ARAContentTimeRange* range, int32_t flags);
  void (*notifyPlaybackRegionContentChanged)(ARAHostRef controller, ARAHostRef playbackRegion,
                                             const ARAContentTimeRange* range, int32_t flags);
  void (*notifyDocumentDataChanged)(ARAHostRef controller);
};

// These are requests: the plug-in asks and the host decides whether and when its transport
// follows. Times are song positions in seconds.
struct ARAPlaybackControllerInterface {
  ARASize structSize;
  void (*requestStartPlayback)(ARAHostRef controller);
  void (*requestStopPlayback)(ARAHostRef controller);
  void (*requestSetPlaybackPosition)(ARAHostRef controller, double time);
  void (*requestSetCycleRange)(ARAHostRef controller, double start, double duration);
  void (*requestEnableCycle)(ARAHostRef controller, ARABool enable);
};

// Pairs each table with the reference to pass as its first argument. The plug-in keeps using these
// pointers while its controller exists, so the record and the tables must live at least that long.
struct ARADocumentControllerHostInstance {
  ARASize structSize;
  ARAHostRef audioAccessControllerHostRef;
  const ARAAudioAccessControllerInterface* audioAccessControllerInterface;
  ARAHostRef archivingControllerHostRef;
  const ARAArchivingControllerInterface* archivingControllerInterface;
  ARAHostRef contentAccessControllerHostRef;
  const ARAContentAccessControllerInterface* contentAccessControllerInterface;
  ARAHostRef modelUpdateControllerHostRef;
  const ARAModelUpdateControllerInterface* modelUpdateControllerInterface;
  ARAHostRef playbackControllerHostRef;
  const ARAPlaybackControllerInterface* playbackControllerInterface;
};
// Each table is structSize followed by 8-byte function pointers, so these sums catch a function
// added or dropped by mistake: three functions give 8 + 3 * 8 = 32. The host instance has five
// pairs of pointers, 8 + 5 * 16 = 88.
static_assert(sizeof(ARAAudioAccessControllerInterface) == 32);
static_assert(sizeof(ARAArchivingControllerInterface) == 56);
static_assert(sizeof(ARAContentAccessControllerInterface) == 80);
static_assert(sizeof(ARAModelUpdateControllerInterface) == 48);
static_assert(sizeof(ARAPlaybackControllerInterface) == 48);
static_assert(sizeof(ARADocumentControllerHostInstance) == 88);

// The plug-in's document controller. The editing functions come first; the
// archive functions close the table, after the analysis and content
// functions this host never calls.
struct ARADocumentControllerInterface {
  ARASize structSize;
  void (*destroyDocumentController)(ARADocumentControllerRef controller);
  const void* (*getFactory)(ARADocumentControllerRef controller);
  // Opens an edit cycle. Creating, updating and destroying graph objects, and restoring an
  // archive, belong between this call and endEditing.
  void (*beginEditing)(ARADocumentControllerRef controller);
  void (*endEditing)(ARADocumentControllerRef controller);
  void (*notifyModelUpdates)(ARADocumentControllerRef controller);
  void (*updateDocumentProperties)(ARADocumentControllerRef controller, const ARADocumentProperties* properties);
  ARAMusicalContextRef (*createMusicalContext)(ARADocumentControllerRef controller, ARAHostRef hostRef,
                                               const ARAMusicalContextProperties* properties);
  void (*updateMusicalContextProperties)(ARADocumentControllerRef controller, ARAMusicalContextRef context,
                                         const ARAMusicalContextProperties* properties);
  void (*updateMusicalContextContent)(ARADocumentControllerRef controller, ARAMusicalContextRef context,
                                      const ARAContentTimeRange* range, int32_t flags);
  void (*destroyMusicalContext)(ARADocumentControllerRef controller, ARAMusicalContextRef context);
  ARARegionSequenceRef (*createRegionSequence)(ARADocumentControllerRef controller, ARAHostRef hostRef,
                                               const ARARegionSequenceProperties* properties);
  void (*updateRegionSequenceProperties)(ARADocumentControllerRef controller, ARARegionSequenceRef sequence,
                                         const ARARegionSequenceProperties* properties);
  void (*destroyRegionSequence)(ARADocumentControllerRef controller, ARARegionSequenceRef sequence);
  // The host reference comes back in audio reads and content calls, so the object behind it must
  // keep its address until destroyAudioSource.
  ARAAudioSourceRef (*createAudioSource)(ARADocumentControllerRef controller, ARAHostRef hostRef,
                                         const ARAAudioSourceProperties* properties);
  void (*updateAudioSourceProperties)(ARADocumentControllerRef controller, ARAAudioSourceRef source,
                                      const ARAAudioSourceProperties* properties);
  void (*updateAudioSourceContent)(ARADocumentControllerRef controller, ARAAudioSourceRef source,
                                   const ARAContentTimeRange* range, int32_t flags);
  // The plug-in may read samples only while access is enabled, and a newly created source starts
  // without it.
  void (*enableAudioSourceSamplesAccess)(ARADocumentControllerRef controller, ARAAudioSourceRef source,
                                         ARABool enable);
  void (*deactivateAudioSourceForUndoHistory)(ARADocumentControllerRef controller, ARAAudioSourceRef source,
                                              ARABool deactivate);
  void (*destroyAudioSource)(ARADocumentControllerRef controller, ARAAudioSourceRef source);
  ARAAudioModificationRef (*createAudioModification)(ARADocumentControllerRef controller, ARAAudioSourceRef source,
                                                     ARAHostRef hostRef,
                                                     const ARAAudioModificationProperties* properties);
  void (*updateAudioModificationProperties)(ARADocumentControllerRef controller,
                                            ARAAudioModificationRef modification,
                                            const ARAAudioModificationProperties* properties);
  void (*deactivateAudioModificationForUndoHistory)(ARADocumentControllerRef controller,
                                                    ARAAudioModificationRef modification, ARABool deactivate);
  void (*destroyAudioModification)(ARADocumentControllerRef controller, ARAAudioModificationRef modification);
  ARAPlaybackRegionRef (*createPlaybackRegion)(ARADocumentControllerRef controller,
                                               ARAAudioModificationRef modification, ARAHostRef hostRef,
                                               const ARAPlaybackRegionProperties* properties);
  void (*updatePlaybackRegionProperties)(ARADocumentControllerRef controller, ARAPlaybackRegionRef region,
                                         const ARAPlaybackRegionProperties* properties);
  void (*destroyPlaybackRegion)(ARADocumentControllerRef controller, ARAPlaybackRegionRef region);
  // Holds the place of 19 function pointers so that the two archive functions keep their offsets.
  // The array starts at byte 216 and takes 152 bytes, which puts restoreObjectsFromArchive at 368.
  // Changing the count would make the host call the wrong function.
  const void* analysisAndContentFunctions[19];  // never called by this host
  ARABool (*restoreObjectsFromArchive)(ARADocumentControllerRef controller, ARAHostRef archiveReader,
                                       const void* filter);
  ARABool (*storeObjectsToArchive)(ARADocumentControllerRef controller, ARAHostRef archiveWriter,
                                   const void* filter);
};
// A controller table must reach storeObjectsToArchive.
constexpr ARASize kControllerInterfaceSizeAbove = 376;
// storeObjectsToArchive starts at byte 376 and ends at 384, so a table that declares exactly 376
// stops just short of it. That is why the limit itself is already too small.
static_assert(offsetof(ARADocumentControllerInterface, storeObjectsToArchive) + 8 > kControllerInterfaceSizeAbove);

struct ARADocumentControllerInstance {
  ARASize structSize;
  ARADocumentControllerRef documentControllerRef;
  const ARADocumentControllerInterface* documentControllerInterface;
};

struct ARAPlaybackRendererInterface {
  ARASize structSize;
  void (*addPlaybackRegion)(ARARendererRef renderer, ARAPlaybackRegionRef region);
  void (*removePlaybackRegion)(ARARendererRef renderer, ARAPlaybackRegionRef region);
};

struct ARAEditorRendererInterface {
  ARASize structSize;
  void (*addPlaybackRegion)(ARARendererRef renderer, ARAPlaybackRegionRef region);
  void (*removePlaybackRegion)(ARARendererRef renderer, ARAPlaybackRegionRef region);
  void (*addRegionSequence)(ARARendererRef renderer, ARARegionSequenceRef sequence);
  void (*removeRegionSequence)(ARARendererRef renderer, ARARegionSequenceRef sequence);
};

// What a plug-in instance gives back when it is bound to a controller.
struct ARAPlugInExtensionInstance {
  ARASize structSize;
  // Required: binding fails unless both this reference and its interface are set.
  ARARendererRef playbackRendererRef;
  const ARAPlaybackRendererInterface* playbackRendererInterface;
  // Optional, and usable only when the reference and its interface are both set.
  ARARendererRef editorRendererRef;
  const ARAEditorRendererInterface* editorRendererInterface;
  ARARendererRef editorViewRef;
  const void* editorViewInterface;
  const void* reserved[2];
};
// Covers the whole record: structSize, three pairs of pointers and two reserved pointers, 9 * 8 =
// 72.
constexpr ARASize kExtensionInstanceMinSize = 72;
static_assert(sizeof(ARAPlugInExtensionInstance) >= kExtensionInstanceMinSize);

struct ARAFactory {
  ARASize structSize;
  int32_t lowestSupportedApiGeneration;
  int32_t highestSupportedApiGeneration;
  void (*initializeARAWithConfiguration)(const ARAInterfaceConfiguration* configuration);
  void (*uninitializeARA)();
  const char* plugInName;
  const char* manufacturerName;
  const char* informationURL;
  const char* version;
  const ARADocumentControllerInstance* (*createDocumentControllerWithDocument)(
      const ARADocumentControllerHostInstance* hostInstance, const ARADocumentProperties* properties);
  // The id that marks archives this plug-in stores now. The list below names other ids it can
  // still restore, so a saved state is accepted when its id matches either.
  const char* documentArchiveID;
  ARASize compatibleDocumentArchiveIDsCount;
  const char* const* compatibleDocumentArchiveIDs;
  ARASize analyzeableContentTypesCount;
  const int32_t* analyzeableContentTypes;
  int32_t supportedPlaybackTransformationFlags;
  ARABool supportsStoringAudioFileChunks;
  const void* reserved;
};
// structSize has to be compared with this before another member is read, because a shorter record
// may end before that member.
constexpr ARASize kFactoryMinSize = 124;
static_assert(sizeof(ARAFactory) >= kFactoryMinSize);

}  // namespace zent::host::ara
