// The host's ARA document for the one plug-in of the process: it binds the
// plug-in's ARA factory, keeps the plug-in's ARA graph (musical context,
// region sequence, audio sources, audio modifications, playback regions) in
// line with the engine's clip model, one edit cycle per model, serves the
// clips' audio, the tempo map and the bar signatures, carries the plug-in's
// clip edits in "ZENTARA1" archives and passes its playback requests on.
//
// Threads: everything runs on the main thread, except the host functions
// the plug-in may call from its own threads: audio reads (one reader per
// thread at a time), content reads and playback requests (which go straight
// to Events::playbackRequest).
//
// Failure texts:
//   create:   the plug-in's ARA factory is not valid
//             the plug-in supports only ARA 1, and Rero Rodadu hosts ARA 2.0 or later
//             the plug-in made no ARA 2 document controller
//   acceptExtension: the plug-in gave no ARA playback renderer when it was bound
//   apply:    the plug-in is not bound to a document
//             the audio of source <id> (<path>) could not be read: <reader's message>
//             source <id> has no audio this host can give (<c> channels, <f> frames)
//             the plug-in could not be stopped to take the new clips
//   saveArchive:    no document / the plug-in could not save its edits
//   restoreArchive: no document / this is not a saved set of clip edits /
//             the saved clip edits are cut short /
//             the saved clip edits were made by another plug-in (<id>) /
//             the plug-in could not read its saved edits
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/formats/ara/ara_abi.h"
#include "host/formats/ara/ara_model.h"

namespace zent::host::ara {

// Where a document reports.
class Events {
 public:
  virtual ~Events() = default;
  // The plug-in changed its edits (the host then marks its state dirty).
  virtual void editsChanged() = 0;
  // One playback request as a JSON object; any thread.
  virtual void playbackRequest(const std::string& json) = 0;
  // Level 0 info, 1 warn, 2 error.
  virtual void log(int level, const std::string& text) = 0;
};

struct DocumentSource {
  std::string id;
  std::string path;
  std::string name;
  ARAAudioSourceRef audioSource = nullptr;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int64_t frames = 0;
  bool merits64Bit = false;
};

struct DocumentRegion {
  ModelRegion region;
  DocumentSource* source = nullptr;
  ARAAudioModificationRef audioModification = nullptr;
  ARAPlaybackRegionRef playbackRegion = nullptr;
};

// The archive's head: magic, then the id's length (u32 little-endian).
constexpr char kArchiveMagic[8] = {'Z', 'E', 'N', 'T', 'A', 'R', 'A', '1'};
constexpr size_t kArchiveHeadSize = 12;
// Bytes a plug-in may write into one archive.
constexpr uint64_t kArchiveWriteLimit = 209715200;

// Runs the given edit with the plug-in stopped; false when it could not.
using RunStopped = std::function<bool(const std::function<void()>&)>;

class Document {
 public:
  static std::unique_ptr<Document> create(const void* factory, const std::string& name, Events* events,
                                          std::string& error);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Handed to PluginInstance::bindAra.
  const void* controllerRef() const;
  bool acceptExtension(const void* extension, std::string& error);
  // One edit cycle.
  bool apply(const Model& model, const RunStopped& runStopped, std::string& error);
  void notifyModelUpdates();
  bool saveArchive(std::vector<uint8_t>& out, std::string& error);
  bool restoreArchive(const uint8_t* data, size_t size, std::string& error);

  size_t sourceCount() const { return sources.size(); }
  size_t regionCount() const { return regions.size(); }

  // The host tables' functions reach the members below.
  const ARAFactory* factory = nullptr;
  Events* events = nullptr;
  ARADocumentControllerHostInstance hostInstance{};
  const ARADocumentControllerInstance* controller = nullptr;
  const ARAPlugInExtensionInstance* extension = nullptr;
  ARAMusicalContextRef musicalContext = nullptr;
  ARARegionSequenceRef regionSequence = nullptr;
  bool sequenceOnEditorRenderer = false;
  Model model;
  std::map<std::string, std::unique_ptr<DocumentSource>> sources;
  std::map<std::string, std::unique_ptr<DocumentRegion>> regions;
  std::vector<uint8_t> archive;
  std::string archiveId;
  std::string offeredArchiveId;

 private:
  Document() = default;
  const ARADocumentControllerInterface& calls() const { return *controller->documentControllerInterface; }
  ARADocumentControllerRef ref() const { return controller->documentControllerRef; }
  bool offerArchive();
};

// The host tables, one set for every document (ara_host.cpp).
const ARAAudioAccessControllerInterface& audioAccessTable();
const ARAArchivingControllerInterface& archivingTable();
const ARAContentAccessControllerInterface& contentAccessTable();
const ARAModelUpdateControllerInterface& modelUpdateTable();
const ARAPlaybackControllerInterface& playbackTable();
// The assert function ARA is given (by the address of this variable).
extern ARAAssertFunction hostAssertFunction;

// What the archive functions read from.
struct ArchiveBytes {
  const uint8_t* data;
  size_t size;
};

}  // namespace zent::host::ara
