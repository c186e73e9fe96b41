// The host tables a document hands to the plug-in: audio access, archiving,
// content access, model update and playback control.
#include <cstdio>
#include <cstring>

#include "host/formats/ara/ara_document.h"
#include "host/payload/payload_json.h"
#include "shared/audio/audio_file_reader.h"

namespace zent::host::ara {
namespace {

// The controller reference handed to these callbacks is the Document itself, so the cast holds
// only while the tables are registered with a Document pointer.
Document* documentOf(ARAHostRef controller) { return static_cast<Document*>(controller); }

struct AudioReader {
  // Borrowed, not owned. readInto takes the channel and frame counts from it on each read, so the
  // source must outlive the reader.
  DocumentSource* source;
  bool use64Bit;
  engine::AudioFileReader reader;
};

// A snapshot of one kind of musical content. type decides which of the two vectors was filled and
// which one the count and data calls look at; the other stays empty.
struct MusicalContentReader {
  int32_t type;
  std::vector<ARAContentTempoEntry> tempo;
  std::vector<ARAContentBarSignature> signatures;
};

// Audio access.

ARAHostRef createAudioReader(ARAHostRef controller, ARAHostRef audioSource, ARABool use64Bit) {
  auto* source = static_cast<DocumentSource*>(audioSource);
  if (!source) return nullptr;
  // Held by a unique_ptr until the file is open, so the failure path below frees it.
  auto reader = std::make_unique<AudioReader>();
  reader->source = source;
  reader->use64Bit = use64Bit != 0;
  std::string error;
  if (!reader->reader.open(source->path, error)) {
    documentOf(controller)->events->log(
        2, "The plug-in asked for the audio of " + source->path + ", which could not be opened: " + error);
    return nullptr;
  }
  // Ownership passes to the plug-in here and comes back through destroyAudioReader.
  return reader.release();
}

// Fills count samples per channel from position, which may lie partly or wholly outside the file.
// The part inside the file is read and the rest is silence. T must match the sample width the
// reader was created with, because the buffers arrive untyped.
template <typename T>
bool readInto(AudioReader& r, int64_t position, int64_t count, void* const* buffers) {
  const int32_t channels = r.source->channels;
  // Silence goes in first, so the samples before frame 0 and past the end need no handling of
  // their own later.
  for (int32_t c = 0; c < channels; ++c) std::memset(buffers[c], 0, size_t(count) * sizeof(T));
  const int64_t frames = r.source->frames;
  const int64_t begin = std::max<int64_t>(position, 0);
  const __int128 asked = static_cast<__int128>(position) + count;  // no overflow at the extremes
  // The request is clipped to the file. With position -100, count 256 and a file of 1000 frames,
  // begin is 0 and end is 156.
  const int64_t end = asked < frames ? static_cast<int64_t>(asked) : frames;
  // A request wholly outside the file, or one for no samples, succeeds with silence.
  if (begin >= end) return true;
  T* planes[64];
  // Shifts the output by the part cut off at the front. In the example above, begin - position is
  // 100, so file frame 0 lands at buffer index 100 and the first 100 samples stay zero.
  for (int32_t c = 0; c < channels; ++c) planes[c] = static_cast<T*>(buffers[c]) + (begin - position);
  std::string error;
  bool read;
  if constexpr (sizeof(T) == 8) {
    read = r.reader.readDouble(uint64_t(begin), uint64_t(end - begin), planes, channels, error);
  } else {
    read = r.reader.readFloat(uint64_t(begin), uint64_t(end - begin), planes, channels, error);
  }
  if (!read) {
    // A failed read may have filled part of the buffers, so they are silenced again before the
    // failure is reported.
    for (int32_t c = 0; c < channels; ++c) std::memset(buffers[c], 0, size_t(count) * sizeof(T));
  }
  return read;
}

ARABool readAudioSamples(ARAHostRef, ARAHostRef readerRef, int64_t position, int64_t count, void* const* buffers) {
  auto* reader = static_cast<AudioReader*>(readerRef);
  // A negative count would turn into a huge size in the memset calls of readInto. A negative
  // position is allowed and is clipped there.
  if (!reader || count < 0) return 0;
  return reader->use64Bit ? readInto<double>(*reader, position, count, buffers)
                          : readInto<float>(*reader, position, count, buffers);
}

void destroyAudioReader(ARAHostRef, ARAHostRef reader) { delete static_cast<AudioReader*>(reader); }

// Archiving: a reader is an ArchiveBytes, a writer a byte vector.

ARASize getArchiveSize(ARAHostRef, ARAHostRef archive) { return static_cast<ArchiveBytes*>(archive)->size; }

ARABool readBytesFromArchive(ARAHostRef, ARAHostRef archive, ARASize position, ARASize length, uint8_t* buffer) {
  const auto* bytes = static_cast<ArchiveBytes*>(archive);
  // Subtracting after the first test avoids the overflow that position + length could have. With
  // size 100, position 90 and length 20, 20 exceeds the remaining 10 and nothing is copied.
  if (position > bytes->size || length > bytes->size - position) return 0;
  if (length) std::memcpy(buffer, bytes->data + position, length);
  return 1;
}

ARABool writeBytesToArchive(ARAHostRef, ARAHostRef archive, ARASize position, ARASize length,
                            const uint8_t* buffer) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(archive);
  // Bounds the end of the write by kArchiveWriteLimit before anything is resized. The form of the
  // test also keeps position + length below from overflowing.
  if (position > kArchiveWriteLimit || length > kArchiveWriteLimit - position) return 0;
  // The vector grows but does not shrink, so a plug-in may go back and overwrite earlier bytes
  // without losing later ones. A gap is filled with zeros: 4 bytes written at position 8 of an
  // empty archive give 12 bytes, the first 8 of them zero.
  if (bytes->size() < position + length) bytes->resize(position + length, 0);
  if (length) std::memcpy(bytes->data() + position, buffer, length);
  return 1;
}

void archivingProgress(ARAHostRef, float) {}

const char* getDocumentArchiveID(ARAHostRef controller, ARAHostRef) {
  // The pointer belongs to the document's string and is good only until that string is changed or
  // destroyed.
  return documentOf(controller)->offeredArchiveId.c_str();
}

// Content access: the tempo map and the bar signatures of the last model.

bool servedType(int32_t type) { return type == kContentTempoEntries || type == kContentBarSignatures; }

ARABool musicalContentAvailable(ARAHostRef, ARAHostRef, int32_t type) { return servedType(type); }

int32_t musicalContentGrade(ARAHostRef, ARAHostRef, int32_t) { return kContentGradeApproved; }

// Copies the document's tempo or signatures, so a later change of the model does not disturb a
// reader in use. The time range is ignored: the plug-in gets the whole map whatever range it asked
// for.
ARAHostRef createMusicalContentReader(ARAHostRef controller, ARAHostRef, int32_t type, const ARAContentTimeRange*) {
  if (!servedType(type)) return nullptr;
  const Model& model = documentOf(controller)->model;
  auto* reader = new MusicalContentReader{type, {}, {}};
  if (type == kContentTempoEntries) {
    for (const TempoPoint& p : model.tempo) reader->tempo.push_back({p.time, p.beat});
  } else {
    // The ARA entry takes the beat last, while SignaturePoint holds it first.
    for (const SignaturePoint& p : model.signatures) reader->signatures.push_back({p.numerator, p.denominator, p.beat});
  }
  return reader;
}

// The host offers no content for audio sources: none is available, the grade is 0 and no reader is
// made. The count and data calls therefore deal with musical readers alone.
ARABool audioContentAvailable(ARAHostRef, ARAHostRef, int32_t) { return 0; }
int32_t audioContentGrade(ARAHostRef, ARAHostRef, int32_t) { return 0; }
ARAHostRef createAudioContentReader(ARAHostRef, ARAHostRef, int32_t, const ARAContentTimeRange*) { return nullptr; }

int32_t contentEventCount(ARAHostRef, ARAHostRef readerRef) {
  const auto* reader = static_cast<MusicalContentReader*>(readerRef);
  if (!reader) return 0;
  return int32_t(reader->type == kContentTempoEntries ? reader->tempo.size() : reader->signatures.size());
}

// The returned pointer leads into the reader's own vector. It stays good until
// destroyContentReader, because the vectors are not touched after creation.
const void* contentEventData(ARAHostRef controller, ARAHostRef readerRef, int32_t index) {
  const auto* reader = static_cast<MusicalContentReader*>(readerRef);
  if (!reader || index < 0 || index >= contentEventCount(controller, readerRef)) return nullptr;
  if (reader->type == kContentTempoEntries) return &reader->tempo[size_t(index)];
  return &reader->signatures[size_t(index)];
}

void destroyContentReader(ARAHostRef, ARAHostRef reader) { delete static_cast<MusicalContentReader*>(reader); }

// Model updates.

void analysisProgress(ARAHostRef, ARAHostRef, int32_t, float) {}
// Stands in three slots of modelUpdateTable. The object and the time range are dropped, so the
// listener learns only that something was edited.
void contentChanged(ARAHostRef controller, ARAHostRef, const ARAContentTimeRange*, int32_t) {
  documentOf(controller)->events->editsChanged();
}
void documentDataChanged(ARAHostRef controller) { documentOf(controller)->events->editsChanged(); }

// Playback requests.

void request(ARAHostRef controller, JsonObjectWriter& writer) {
  // The transport is not moved here; the request goes out as JSON text to the document's event
  // listener.
  documentOf(controller)->events->playbackRequest(writer.finish());
}
void startPlayback(ARAHostRef controller) {
  JsonObjectWriter w;
  request(controller, w.addString("request", "play"));
}
void stopPlayback(ARAHostRef controller) {
  JsonObjectWriter w;
  request(controller, w.addString("request", "stop"));
}
void setPlaybackPosition(ARAHostRef controller, double time) {
  JsonObjectWriter w;
  // A call with time 12.5 sends the request "locate" with time 12.5.
  request(controller, w.addString("request", "locate").addNumber("time", time));
}
void setCycleRange(ARAHostRef controller, double start, double duration) {
  JsonObjectWriter w;
  request(controller, w.addString("request", "cycle").addNumber("time", start).addNumber("duration", duration));
}
void enableCycle(ARAHostRef controller, ARABool on) {
  JsonObjectWriter w;
  request(controller, w.addString("request", "loop").addBool("on", on != 0));
}

void hostAssert(int32_t category, const void* argument, const char* diagnosis) {
  // Passing a null text to %s is undefined, so a missing diagnosis is printed as an empty string.
  std::fprintf(stderr, "ARA assert (category %d, argument %p): %s\n", category, argument, diagnosis ? diagnosis : "");
}

}  // namespace

// Gives the rest of the program access to hostAssert, which is itself local to this source.
ARAAssertFunction hostAssertFunction = hostAssert;

// The table is static, so its address stays good after the call. Its first member is its own size,
// by which a plug-in can tell which entries exist. The functions are listed by position and must
// follow the order of the interface's members.
const ARAAudioAccessControllerInterface& audioAccessTable() {
  static const ARAAudioAccessControllerInterface table{sizeof table, createAudioReader, readAudioSamples,
                                                       destroyAudioReader};
  return table;
}

const ARAArchivingControllerInterface& archivingTable() {
  // One empty function fills both progress slots, since the host shows no archiving progress.
  static const ARAArchivingControllerInterface table{sizeof table,         getArchiveSize,    readBytesFromArchive,
                                                     writeBytesToArchive,  archivingProgress, archivingProgress,
                                                     getDocumentArchiveID};
  return table;
}

const ARAContentAccessControllerInterface& contentAccessTable() {
  static const ARAContentAccessControllerInterface table{
      sizeof table,       musicalContentAvailable, musicalContentGrade,   createMusicalContentReader,
      audioContentAvailable, audioContentGrade,    createAudioContentReader, contentEventCount,
      contentEventData,   destroyContentReader};
  return table;
}

const ARAModelUpdateControllerInterface& modelUpdateTable() {
  static const ARAModelUpdateControllerInterface table{sizeof table, analysisProgress, contentChanged, contentChanged,
                                                       contentChanged, documentDataChanged};
  return table;
}

const ARAPlaybackControllerInterface& playbackTable() {
  static const ARAPlaybackControllerInterface table{sizeof table,  startPlayback, stopPlayback,
                                                    setPlaybackPosition, setCycleRange, enableCycle};
  return table;
}

}  // namespace zent::host::ara
