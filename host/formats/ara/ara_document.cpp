/*
 * Keeps the plug-in's ARA objects matching the host's clips by comparing each new model with the
 * last one applied and sending only the differences. A document is created first and then given
 * the extension from binding; apply refuses to run without both. It reads new files and works out
 * the differences before calling the plug-in, so an unreadable file leaves the graph untouched.
 * The plug-in holds the addresses of the source and region records as host references, so a record
 * is freed only after its plug-in object is destroyed. Restored edits wait in the document until
 * there are clips to take them.
 */
#include "host/formats/ara/ara_document.h"

#include <cstring>
#include <mutex>
#include <set>

#include "shared/audio/audio_file_reader.h"

namespace zent::host::ara {
namespace {

// ARA is initialised once per factory and process, and never uninitialised.
std::mutex initialisedMutex;
// Keyed by the factory's address and touched only under initialisedMutex. A second document for
// the same factory finds it here and skips initialisation.
std::set<const ARAFactory*> initialisedFactories;

// Returns a pointer into one of its arguments, so both strings must outlive its use and a
// temporary must not be passed. An empty name with id "r7" gives "r7".
const char* nameOrId(const std::string& name, const std::string& id) { return (name.empty() ? id : name).c_str(); }

// The name pointer refers to the record's own strings, so the result is valid only while the
// record exists and is unchanged. The context and sequence must already have been created.
ARAPlaybackRegionProperties regionProperties(const Document& document, const DocumentRegion& record) {
  ARAPlaybackRegionProperties p{};
  p.structSize = kPlaybackRegionPropertiesSize;
  p.transformationFlags = 0;
  p.startInModificationTime = record.region.start;
  p.durationInModificationTime = record.region.duration;
  p.startInPlaybackTime = record.region.at;
  // The same duration goes to both sides, so clips are never stretched. With start 2, duration 4
  // and at 10, seconds 2 to 6 of the audio play at 10 to 14.
  p.durationInPlaybackTime = record.region.duration;
  p.musicalContextRef = document.musicalContext;
  p.regionSequenceRef = document.regionSequence;
  p.name = nameOrId(record.region.name, record.region.id);
  p.color = nullptr;
  return p;
}

bool editorRendererPresent(const ARAPlugInExtensionInstance* extension) {
  return extension->editorRendererRef && extension->editorRendererInterface;
}

}  // namespace

// On failure the result is null and error holds the reason. events is kept as a plain pointer, so
// its owner must keep it alive as long as the document.
std::unique_ptr<Document> Document::create(const void* factoryAddress, const std::string& name, Events* events,
                                           std::string& error) {
  const auto* factory = static_cast<const ARAFactory*>(factoryAddress);
  if (!factory || factory->structSize < kFactoryMinSize) {
    error = "the plug-in's ARA factory is not valid";
    return nullptr;
  }
  if (factory->highestSupportedApiGeneration < kApiGenerationAra2) {
    error = "the plug-in supports only ARA 1, and Rero Rodadu hosts ARA 2.0 or later";
    return nullptr;
  }
  {
    // Held across the plug-in's initialisation too, so a second thread cannot create a controller
    // from a factory that is only half initialised.
    std::lock_guard<std::mutex> guard(initialisedMutex);
    if (!initialisedFactories.count(factory)) {
      ARAInterfaceConfiguration configuration{};
      configuration.structSize = kInterfaceConfigurationSize;
      configuration.desiredApiGeneration = std::min(factory->highestSupportedApiGeneration, kApiGenerationHighestHosted);
      configuration.assertFunctionAddress = &hostAssertFunction;
      factory->initializeARAWithConfiguration(&configuration);
      initialisedFactories.insert(factory);
    }
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Document> document(new Document());
  document->factory = factory;
  document->events = events;
  // Filled in place inside the document and not in a local, because the plug-in goes on using it
  // after this function returns.
  ARADocumentControllerHostInstance& host = document->hostInstance;
  host.structSize = sizeof(ARADocumentControllerHostInstance);
  host.audioAccessControllerHostRef = document.get();
  host.audioAccessControllerInterface = &audioAccessTable();
  host.archivingControllerHostRef = document.get();
  host.archivingControllerInterface = &archivingTable();
  host.contentAccessControllerHostRef = document.get();
  host.contentAccessControllerInterface = &contentAccessTable();
  host.modelUpdateControllerHostRef = document.get();
  host.modelUpdateControllerInterface = &modelUpdateTable();
  host.playbackControllerHostRef = document.get();
  host.playbackControllerInterface = &playbackTable();
  const ARADocumentProperties properties{kDocumentPropertiesSize, name.c_str()};
  const ARADocumentControllerInstance* made = factory->createDocumentControllerWithDocument(&host, &properties);
  if (!made || !made->documentControllerInterface ||
      made->documentControllerInterface->structSize <= kControllerInterfaceSizeAbove) {
    // A controller whose table is too short is still destroyed here. The document does not know it
    // yet, so its destructor would not do it.
    if (made && made->documentControllerInterface && made->documentControllerInterface->destroyDocumentController) {
      made->documentControllerInterface->destroyDocumentController(made->documentControllerRef);
    }
    error = "the plug-in made no ARA 2 document controller";
    return nullptr;
  }
  // Set only once the controller is accepted. Until then the destructor returns early, so a failed
  // create makes no calls through an unusable table.
  document->controller = made;
  return document;
}

const void* Document::controllerRef() const { return controller ? controller->documentControllerRef : nullptr; }

// Keeps the plug-in's pointer and copies nothing, so the instance must stay valid while the
// document applies models. A refused extension leaves the earlier one in place.
bool Document::acceptExtension(const void* offered, std::string& error) {
  const auto* instance = static_cast<const ARAPlugInExtensionInstance*>(offered);
  if (!instance || instance->structSize < kExtensionInstanceMinSize || !instance->playbackRendererRef ||
      !instance->playbackRendererInterface) {
    error = "the plug-in gave no ARA playback renderer when it was bound";
    return false;
  }
  extension = instance;
  return true;
}

void Document::notifyModelUpdates() {
  if (controller) calls().notifyModelUpdates(ref());
}

// Brings the graph in line with next, or returns false with the model and graph as they were.
// Sources are compared by id and path, regions by id, source and placement.
bool Document::apply(const Model& next, const RunStopped& runStopped, std::string& error) {
  if (!controller || !extension) {
    error = "the plug-in is not bound to a document";
    return false;
  }
  // Every source is read before the plug-in is called.
  std::map<std::string, std::unique_ptr<DocumentSource>> made;
  // Ids that stay but now point to another file. ARA objects built on the old audio cannot be
  // kept, so these sources and their regions are destroyed and made again.
  std::set<std::string> changed;
  for (const ModelSource& source : next.sources) {
    auto known = sources.find(source.id);
    if (known != sources.end() && known->second->path == source.path) continue;
    engine::AudioFileReader reader;
    std::string readerError;
    if (!reader.open(source.path, readerError)) {
      error = "the audio of source " + source.id + " (" + source.path + ") could not be read: " + readerError;
      return false;
    }
    if (reader.channels() < 1 || reader.channels() > 64 || reader.frames() == 0 || reader.rate() < 1) {
      error = "source " + source.id + " has no audio this host can give (" + std::to_string(reader.channels()) +
              " channels, " + std::to_string(reader.frames()) + " frames)";
      return false;
    }
    auto record = std::make_unique<DocumentSource>();
    record->id = source.id;
    record->path = source.path;
    record->name = source.name;
    record->sampleRate = reader.rate();
    record->channels = reader.channels();
    record->frames = int64_t(reader.frames());
    // Asks for 64-bit reads only when float cannot hold the file's samples exactly.
    record->merits64Bit = !reader.isFloatExact();
    if (known != sources.end()) changed.insert(source.id);
    made[source.id] = std::move(record);
  }
  // These pointers, like those in added and updated, refer to elements of next, so they are valid
  // only during this call.
  std::map<std::string, const ModelRegion*> nextRegions;
  for (const ModelRegion& region : next.regions) nextRegions[region.id] = &region;
  std::set<std::string> removed;
  // A region goes when the next model lacks it, when it names another source, or when its source's
  // file was replaced. In the last two cases its id is still wanted, so the loop below also lists
  // it as added.
  for (const auto& [id, record] : regions) {
    auto wanted = nextRegions.find(id);
    if (wanted == nextRegions.end() || wanted->second->source != record->region.source ||
        changed.count(record->region.source)) {
      removed.insert(id);
    }
  }
  std::vector<const ModelRegion*> added, updated;
  for (const ModelRegion& region : next.regions) {
    auto known = regions.find(region.id);
    if (known == regions.end() || removed.count(region.id)) {
      added.push_back(&region);
    } else {
      const ModelRegion& was = known->second->region;
      if (was.start != region.start || was.duration != region.duration || was.at != region.at ||
          was.name != region.name) {
        updated.push_back(&region);
      }
    }
  }
  const bool contextChanged = !musicalContext || next.tempo != model.tempo || next.signatures != model.signatures;
  bool archiveRefused = false;

  // Captures locals by reference, so runStopped must have finished running it by the time it
  // returns. The model is replaced in here and not earlier, so if the plug-in cannot be stopped
  // the next apply still compares with the old one.
  const auto body = [&] {
    // Copied before the assignment below overwrites it; otherwise a renamed track would never be
    // noticed.
    const std::string previousName = model.name;
    model = next;
    calls().beginEditing(ref());
    if (musicalContext) {
      if (contextChanged) calls().updateMusicalContextContent(ref(), musicalContext, nullptr, 0);
      if (next.name != previousName) {
        const ARARegionSequenceProperties p{kRegionSequencePropertiesSize, model.name.c_str(), 0, musicalContext,
                                            nullptr};
        calls().updateRegionSequenceProperties(ref(), regionSequence, &p);
      }
    } else {
      const ARAMusicalContextProperties context{kMusicalContextPropertiesSize, "Song", 0, nullptr};
      musicalContext = calls().createMusicalContext(ref(), this, &context);
      const ARARegionSequenceProperties sequence{kRegionSequencePropertiesSize, model.name.c_str(), 0,
                                                 musicalContext, nullptr};
      regionSequence = calls().createRegionSequence(ref(), this, &sequence);
    }
    // Regions go before sources, and within a region the order is renderer, playback region,
    // modification, so nothing is destroyed while another object still refers to it.
    for (const std::string& id : removed) {
      DocumentRegion& record = *regions[id];
      extension->playbackRendererInterface->removePlaybackRegion(extension->playbackRendererRef,
                                                                 record.playbackRegion);
      calls().destroyPlaybackRegion(ref(), record.playbackRegion);
      calls().destroyAudioModification(ref(), record.audioModification);
      regions.erase(id);
    }
    std::set<std::string> nextSources;
    for (const ModelSource& source : next.sources) nextSources.insert(source.id);
    // Drops sources that are gone and those whose file changed. Changed ones must leave now
    // because their replacement in made has the same id.
    for (auto it = sources.begin(); it != sources.end();) {
      if (nextSources.count(it->first) && !changed.count(it->first)) {
        ++it;
        continue;
      }
      calls().destroyAudioSource(ref(), it->second->audioSource);
      it = sources.erase(it);
    }
    for (auto& [id, record] : made) {
      ARAAudioSourceProperties p{};
      p.structSize = kAudioSourcePropertiesSize;
      p.name = nameOrId(record->name, record->id);
      p.persistentID = record->id.c_str();
      p.sampleCount = record->frames;
      p.sampleRate = record->sampleRate;
      p.channelCount = record->channels;
      p.merits64BitSamples = record->merits64Bit;
      p.channelArrangementDataType = 0;
      p.channelArrangement = nullptr;
      record->audioSource = calls().createAudioSource(ref(), record.get(), &p);
      // Moving the unique_ptr leaves the record at the same address, so the host reference given
      // to the plug-in just before stays correct. The record is in the map before sample access is
      // enabled.
      DocumentSource* kept = record.get();
      sources[id] = std::move(record);
      calls().enableAudioSourceSamplesAccess(ref(), kept->audioSource, 1);
    }
    for (const ModelRegion* region : added) {
      auto record = std::make_unique<DocumentRegion>();
      record->region = *region;
      record->source = sources[region->source].get();
      // Each region gets a modification of its own with the region's id as persistent id, so two
      // clips of the same source have separate edits.
      const ARAAudioModificationProperties m{kAudioModificationPropertiesSize,
                                             nameOrId(record->region.name, record->region.id),
                                             record->region.id.c_str()};
      record->audioModification =
          calls().createAudioModification(ref(), record->source->audioSource, record.get(), &m);
      const ARAPlaybackRegionProperties p = regionProperties(*this, *record);
      record->playbackRegion = calls().createPlaybackRegion(ref(), record->audioModification, record.get(), &p);
      DocumentRegion* kept = record.get();
      regions[region->id] = std::move(record);
      extension->playbackRendererInterface->addPlaybackRegion(extension->playbackRendererRef, kept->playbackRegion);
    }
    for (const ModelRegion* region : updated) {
      DocumentRegion& record = *regions[region->id];
      // Copied first, because the properties take their times and name pointer from the record.
      record.region = *region;
      const ARAPlaybackRegionProperties p = regionProperties(*this, record);
      calls().updatePlaybackRegionProperties(ref(), record.playbackRegion, &p);
    }
    // Happens once per document, in the first cycle that finds an editor renderer; the flag stops
    // later cycles from adding the sequence again.
    if (!sequenceOnEditorRenderer && editorRendererPresent(extension)) {
      extension->editorRendererInterface->addRegionSequence(extension->editorRendererRef, regionSequence);
      sequenceOnEditorRenderer = true;
    }
    // Saved edits can only attach to objects that exist, so they are offered after the new ones
    // are made and before the cycle closes.
    if (!archive.empty() && (!made.empty() || !added.empty())) archiveRefused = !offerArchive();
    calls().endEditing(ref());
  };

  // Stopping is needed only when the set of regions or sequences on a renderer changes. Moving or
  // renaming a clip, or a new tempo map, goes through while the plug-in runs.
  const bool stop = !removed.empty() || !added.empty() || (!sequenceOnEditorRenderer && editorRendererPresent(extension));
  if (stop) {
    if (!runStopped(body)) {
      error = "the plug-in could not be stopped to take the new clips";
      return false;
    }
  } else {
    body();
  }
  // A refusal is only logged: the clips are already in the graph, so the model counts as applied.
  if (archiveRefused) events->log(1, "The plug-in did not take its saved edits for the clips just added.");
  return true;
}

// Must run inside an edit cycle. The bytes record is a local, so the reader reference is good only
// until the restore call returns.
bool Document::offerArchive() {
  offeredArchiveId = archiveId;
  ArchiveBytes bytes{archive.data(), archive.size()};
  return calls().restoreObjectsFromArchive(ref(), &bytes, nullptr) != 0;
}

// The plug-in writes into a separate buffer, so out keeps its old content if storing fails. The
// result is the magic, the id's length, the id and then the plug-in's bytes.
bool Document::saveArchive(std::vector<uint8_t>& out, std::string& error) {
  if (!controller) {
    error = "no document";
    return false;
  }
  std::vector<uint8_t> written;
  if (!calls().storeObjectsToArchive(ref(), &written, nullptr)) {
    error = "the plug-in could not save its edits";
    return false;
  }
  const std::string id = factory->documentArchiveID ? factory->documentArchiveID : "";
  const auto length = uint32_t(id.size());
  out.assign(kArchiveMagic, kArchiveMagic + 8);
  // Low byte first, whatever the machine's byte order: a length of 300 is written as 44, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(length >> shift));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), written.begin(), written.end());
  return true;
}

// Checks the head and the id before changing anything, so a rejected block leaves the archive held
// so far in place.
bool Document::restoreArchive(const uint8_t* data, size_t size, std::string& error) {
  if (!controller) {
    error = "no document";
    return false;
  }
  if (size < kArchiveHeadSize || std::memcmp(data, kArchiveMagic, 8) != 0) {
    error = "this is not a saved set of clip edits";
    return false;
  }
  const uint32_t length = uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 |
                          uint32_t(data[11]) << 24;
  // The size check above keeps the subtraction from wrapping. A block of 100 bytes has 88 after
  // the head; with an id of 20 bytes, the plug-in's data is the last 68.
  if (length > size - kArchiveHeadSize) {
    error = "the saved clip edits are cut short";
    return false;
  }
  const std::string id(reinterpret_cast<const char*>(data) + kArchiveHeadSize, length);
  bool known = factory->documentArchiveID && id == factory->documentArchiveID;
  for (ARASize k = 0; !known && factory->compatibleDocumentArchiveIDs && k < factory->compatibleDocumentArchiveIDsCount;
       ++k) {
    const char* compatible = factory->compatibleDocumentArchiveIDs[k];
    known = compatible && id == compatible;
  }
  if (!known) {
    error = "the saved clip edits were made by another plug-in (" + id + ")";
    return false;
  }
  // Kept after being offered, so that clips added in later cycles can be given their edits too.
  archive.assign(data + kArchiveHeadSize + length, data + size);
  archiveId = id;
  if (sources.empty() && regions.empty()) return true;  // offered by the first cycle that adds clips
  calls().beginEditing(ref());
  const bool taken = offerArchive();
  calls().endEditing(ref());
  if (!taken) {
    error = "the plug-in could not read its saved edits";
    return false;
  }
  return true;
}

// Destroys in the reverse order of creation: regions, modifications, sources, then the sequence
// and its context. The controller goes last, after the edit cycle is closed, since the other calls
// pass through it.
Document::~Document() {
  if (!controller) return;
  calls().beginEditing(ref());
  for (auto& [id, record] : regions) {
    if (record->playbackRegion) calls().destroyPlaybackRegion(ref(), record->playbackRegion);
    if (record->audioModification) calls().destroyAudioModification(ref(), record->audioModification);
  }
  regions.clear();
  for (auto& [id, record] : sources) {
    if (record->audioSource) calls().destroyAudioSource(ref(), record->audioSource);
  }
  sources.clear();
  if (regionSequence) calls().destroyRegionSequence(ref(), regionSequence);
  if (musicalContext) calls().destroyMusicalContext(ref(), musicalContext);
  calls().endEditing(ref());
  calls().destroyDocumentController(ref());
}

}  // namespace zent::host::ara
