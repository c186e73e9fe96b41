// "zent.test.ara": a stereo pass-through that offers ARA clip access. Its
// document controller keeps the sources, modifications and regions the host
// makes, logs one line per edit cycle naming the calls it received (with
// counts, in first-call order), reads each short source (64 frames or fewer)
// through the host's audio reader from 100 frames before its start to 50
// past its end and logs the samples, and stores the ids of the regions it
// knows as its archive. A region named "requests" makes it send the five
// playback requests from a thread of its own.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/formats/ara/ara_abi.h"
#include "tests/host/plugins/kit.h"

namespace {

using namespace zent::host::ara;
using zent::testplugin::Plugin;

// Its address is the audio source reference the host holds. The fields are copied when the source
// is created and stay so: a later updateAudioSourceProperties is noted but changes nothing here.
// hostRef is kept because the host's audio reader is asked for by the host's own reference, not by
// ours.
struct Source {
  ARAHostRef hostRef;
  std::string id;
  int64_t samples;
  int32_t channels;
};

// The source is only pointed to, not owned; the sets in Controller hold what has to be deleted.
struct Modification {
  Source* source;
  std::string id;
};

struct Region {
  Modification* modification;
  std::string name;
};

class AraPlugin;

// Made by the factory's create function and freed by destroyDocumentController. The instance given
// to the host is a member, so the pointer to it stays good exactly as long as the controller does.
struct Controller {
  ARADocumentControllerInstance instance;
  const ARADocumentControllerHostInstance* host;
  // Null until the host binds a plugin to this controller, and null again once that plugin is
  // gone.
  AraPlugin* plugin = nullptr;
  // A vector of pairs and not a map, because the log line gives the calls in first-call order,
  // which a map would sort by name.
  std::vector<std::pair<std::string, int>> calls;
  std::set<Source*> sources;
  std::set<Modification*> modifications;
  std::set<Region*> regions;
  // Sources waiting for the next endCycle, which reads them once and empties the list. A source
  // destroyed before then has to be taken out.
  std::vector<Source*> toRead;
  bool sendRequests = false;
  std::thread requester;

  // Counts a call for the current cycle. Two createAudioSource calls around one
  // createRegionSequence give "createAudioSource=2 createRegionSequence=1": the repeat raises the
  // first entry and adds none.
  void note(const char* call) {
    for (auto& [name, count] : calls) {
      if (name == call) {
        ++count;
        return;
      }
    }
    calls.emplace_back(call, 1);
  }
  void say(const std::string& line);
  void endCycle();
};

// The reference is the Controller's own address, put into its instance by the factory, so the cast
// back needs no lookup.
Controller* self(ARADocumentControllerRef ref) { return reinterpret_cast<Controller*>(ref); }

class AraPlugin : public Plugin {
 public:
  using Plugin::Plugin;
  // A controller that outlives its plugin must not log through it any more; with the pointer
  // cleared, say drops its lines.
  ~AraPlugin() override {
    if (controller) controller->plugin = nullptr;
  }
  bool activate(double rate, uint32_t maxFrames) override {
    log(CLAP_LOG_INFO, "ara activated");
    return Plugin::activate(rate, maxFrames);
  }
  const void* extension(const char* id) override;

  Controller* controller = nullptr;
  // Kept in the plugin since the host gets a pointer to it when it binds.
  ARAPlugInExtensionInstance bound{};
};

// Logging goes through the bound plugin, so lines from a controller with no plugin are lost
// without an error.
void Controller::say(const std::string& line) {
  if (plugin) plugin->log(CLAP_LOG_INFO, line.c_str());
}

// Seventeen significant digits show the exact float and not a rounded one: 0.5f gives "0.5" and
// 0.1f gives "0.10000000149011612". A comma goes before each number but the first, and no samples
// give an empty text.
std::string formatSamples(const std::vector<float>& samples) {
  std::string text;
  char number[32];
  for (float v : samples) {
    std::snprintf(number, sizeof number, "%s%.17g", text.empty() ? "" : ",", double(v));
    text += number;
  }
  return text;
}

// Runs on each endEditing: first the log line, then the waiting reads, then the playback requests.
// A cycle without noted calls logs "ara edits: none".
void Controller::endCycle() {
  std::string line = "ara edits:";
  for (const auto& [name, count] : calls) line += " " + name + "=" + std::to_string(count);
  if (calls.empty()) line += " none";
  calls.clear();
  say(line);
  const ARAAudioAccessControllerInterface& access = *host->audioAccessControllerInterface;
  for (Source* source : toRead) {
    // The last argument of 0 asks for 32-bit samples, to match the float planes below. Without a
    // reader the source is skipped and nothing is logged for it.
    ARAHostRef reader = access.createAudioReaderForSource(host->audioAccessControllerHostRef, source->hostRef, 0);
    if (!reader) continue;
    // 100 frames before the start and 50 after the end. A source of 64 frames makes 214: indexes 0
    // to 99 lie before it, 100 to 163 are the source and 164 to 213 lie past its end.
    const int64_t count = source->samples + 150;
    // Filled with 7 so that frames the host leaves unwritten stand out in the log from silence it
    // wrote.
    std::vector<std::vector<float>> planes(size_t(source->channels), std::vector<float>(size_t(count), 7.0f));
    std::vector<void*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    const bool read = access.readAudioSamples(host->audioAccessControllerHostRef, reader, -100, count,
                                              pointers.data());
    access.destroyAudioReader(host->audioAccessControllerHostRef, reader);
    // All channels are read but only the first is logged. A failed read logs its buffer too, which
    // shows what the host did to it.
    say("ara read " + source->id + (read ? ": " : " failed: ") + formatSamples(planes[0]));
  }
  toRead.clear();
  // The thread stays joinable until the controller is destroyed, even after it has finished, so
  // the requests go out once per controller however many cycles follow.
  if (sendRequests && !requester.joinable()) {
    // The thread gets the host pointer alone and touches nothing of the controller, which the host
    // may be editing meanwhile.
    const ARADocumentControllerHostInstance* h = host;
    requester = std::thread([h] {
      const ARAPlaybackControllerInterface& p = *h->playbackControllerInterface;
      ARAHostRef ref = h->playbackControllerHostRef;
      p.requestStartPlayback(ref);
      p.requestStopPlayback(ref);
      p.requestSetPlaybackPosition(ref, 1.5);
      p.requestSetCycleRange(ref, 4.0, 2.0);
      p.requestEnableCycle(ref, 1);
    });
  }
}

// The controller table: each call is noted; objects are plain records.
ARADocumentControllerInterface makeControllerTable() {
  ARADocumentControllerInterface t{};
  t.structSize = sizeof t;
  t.destroyDocumentController = [](ARADocumentControllerRef ref) {
    Controller* c = self(ref);
    // Must come before the delete: destroying a std::thread that is still joinable ends the
    // process. What follows frees the objects the host has not destroyed itself.
    if (c->requester.joinable()) c->requester.join();
    for (Region* r : c->regions) delete r;
    for (Modification* m : c->modifications) delete m;
    for (Source* s : c->sources) delete s;
    delete c;
  };
  t.getFactory = [](ARADocumentControllerRef) -> const void* { return nullptr; };
  // Nothing is reset here. Calls are counted from one endEditing to the next, so those made
  // between two cycles show in the later line.
  t.beginEditing = [](ARADocumentControllerRef) {};
  t.endEditing = [](ARADocumentControllerRef ref) { self(ref)->endCycle(); };
  t.notifyModelUpdates = [](ARADocumentControllerRef) {};
  t.updateDocumentProperties = [](ARADocumentControllerRef ref, const ARADocumentProperties*) {
    self(ref)->note("updateDocumentProperties");
  };
  t.createMusicalContext = [](ARADocumentControllerRef ref, ARAHostRef,
                              const ARAMusicalContextProperties*) -> ARAMusicalContextRef {
    self(ref)->note("createMusicalContext");
    // The context needs no data, only a distinct non-null reference, so a small heap object
    // serves. It is in none of the sets: destroyMusicalContext alone frees it. Region sequences
    // work the same way.
    return reinterpret_cast<ARAMusicalContextRef>(new int(1));
  };
  t.updateMusicalContextProperties = [](ARADocumentControllerRef ref, ARAMusicalContextRef,
                                        const ARAMusicalContextProperties*) {
    self(ref)->note("updateMusicalContextProperties");
  };
  t.updateMusicalContextContent = [](ARADocumentControllerRef ref, ARAMusicalContextRef, const ARAContentTimeRange*,
                                     int32_t) { self(ref)->note("updateMusicalContextContent"); };
  // Not noted, like destroyRegionSequence, so neither appears in the log line.
  t.destroyMusicalContext = [](ARADocumentControllerRef, ARAMusicalContextRef context) {
    delete reinterpret_cast<int*>(context);
  };
  t.createRegionSequence = [](ARADocumentControllerRef ref, ARAHostRef,
                              const ARARegionSequenceProperties*) -> ARARegionSequenceRef {
    self(ref)->note("createRegionSequence");
    return reinterpret_cast<ARARegionSequenceRef>(new int(2));
  };
  t.updateRegionSequenceProperties = [](ARADocumentControllerRef ref, ARARegionSequenceRef,
                                        const ARARegionSequenceProperties*) {
    self(ref)->note("updateRegionSequenceProperties");
  };
  t.destroyRegionSequence = [](ARADocumentControllerRef, ARARegionSequenceRef sequence) {
    delete reinterpret_cast<int*>(sequence);
  };
  t.createAudioSource = [](ARADocumentControllerRef ref, ARAHostRef hostRef,
                           const ARAAudioSourceProperties* p) -> ARAAudioSourceRef {
    Controller* c = self(ref);
    c->note("createAudioSource");
    auto* source = new Source{hostRef, p->persistentID, p->sampleCount, p->channelCount};
    c->sources.insert(source);
    return reinterpret_cast<ARAAudioSourceRef>(source);
  };
  t.updateAudioSourceProperties = [](ARADocumentControllerRef ref, ARAAudioSourceRef,
                                     const ARAAudioSourceProperties*) {
    self(ref)->note("updateAudioSourceProperties");
  };
  t.updateAudioSourceContent = [](ARADocumentControllerRef ref, ARAAudioSourceRef, const ARAContentTimeRange*,
                                  int32_t) { self(ref)->note("updateAudioSourceContent"); };
  t.enableAudioSourceSamplesAccess = [](ARADocumentControllerRef ref, ARAAudioSourceRef sourceRef, ARABool on) {
    Controller* c = self(ref);
    c->note("enableAudioSourceSamplesAccess");
    auto* source = reinterpret_cast<Source*>(sourceRef);
    // Only queued here; the read waits for endCycle. A source of 64 frames is taken and one of 65
    // is not, which keeps the logged lines short.
    if (on && source->samples <= 64) c->toRead.push_back(source);
  };
  t.deactivateAudioSourceForUndoHistory = [](ARADocumentControllerRef, ARAAudioSourceRef, ARABool) {};
  t.destroyAudioSource = [](ARADocumentControllerRef ref, ARAAudioSourceRef sourceRef) {
    Controller* c = self(ref);
    c->note("destroyAudioSource");
    auto* source = reinterpret_cast<Source*>(sourceRef);
    // Before the delete, or the next endCycle would read through a freed source.
    std::erase(c->toRead, source);
    c->sources.erase(source);
    delete source;
  };
  t.createAudioModification = [](ARADocumentControllerRef ref, ARAAudioSourceRef sourceRef, ARAHostRef,
                                 const ARAAudioModificationProperties* p) -> ARAAudioModificationRef {
    Controller* c = self(ref);
    c->note("createAudioModification");
    auto* modification = new Modification{reinterpret_cast<Source*>(sourceRef), p->persistentID};
    c->modifications.insert(modification);
    return reinterpret_cast<ARAAudioModificationRef>(modification);
  };
  t.updateAudioModificationProperties = [](ARADocumentControllerRef, ARAAudioModificationRef,
                                           const ARAAudioModificationProperties*) {};
  t.deactivateAudioModificationForUndoHistory = [](ARADocumentControllerRef, ARAAudioModificationRef, ARABool) {};
  t.destroyAudioModification = [](ARADocumentControllerRef ref, ARAAudioModificationRef modificationRef) {
    Controller* c = self(ref);
    c->note("destroyAudioModification");
    auto* modification = reinterpret_cast<Modification*>(modificationRef);
    c->modifications.erase(modification);
    delete modification;
  };
  t.createPlaybackRegion = [](ARADocumentControllerRef ref, ARAAudioModificationRef modificationRef, ARAHostRef,
                              const ARAPlaybackRegionProperties* p) -> ARAPlaybackRegionRef {
    Controller* c = self(ref);
    c->note("createPlaybackRegion");
    auto* region = new Region{reinterpret_cast<Modification*>(modificationRef), p->name};
    // Looked at only on creation: a region renamed to this later sends nothing.
    if (region->name == "requests") c->sendRequests = true;
    c->regions.insert(region);
    return reinterpret_cast<ARAPlaybackRegionRef>(region);
  };
  t.updatePlaybackRegionProperties = [](ARADocumentControllerRef ref, ARAPlaybackRegionRef,
                                        const ARAPlaybackRegionProperties*) {
    self(ref)->note("updatePlaybackRegionProperties");
  };
  t.destroyPlaybackRegion = [](ARADocumentControllerRef ref, ARAPlaybackRegionRef regionRef) {
    Controller* c = self(ref);
    c->note("destroyPlaybackRegion");
    auto* region = reinterpret_cast<Region*>(regionRef);
    c->regions.erase(region);
    delete region;
  };
  // Reads the whole archive in one go from position 0. A failed read returns 0 without a log line,
  // while an archive of "refuse" is logged first and then turned down, so a test can have a
  // restore fail on purpose.
  t.restoreObjectsFromArchive = [](ARADocumentControllerRef ref, ARAHostRef reader, const void*) -> ARABool {
    Controller* c = self(ref);
    const ARAArchivingControllerInterface& a = *c->host->archivingControllerInterface;
    ARAHostRef h = c->host->archivingControllerHostRef;
    std::string bytes(a.getArchiveSize(h, reader), '\0');
    if (!a.readBytesFromArchive(h, reader, 0, bytes.size(), reinterpret_cast<uint8_t*>(bytes.data()))) return 0;
    c->say("ara restored " + std::string(a.getDocumentArchiveID(h, reader)) + ": " + bytes);
    return bytes != "refuse";
  };
  t.storeObjectsToArchive = [](ARADocumentControllerRef ref, ARAHostRef writer, const void*) -> ARABool {
    Controller* c = self(ref);
    // The ids written are those of the modifications. They pass through a set of strings because
    // the controller's set is ordered by address: ids b, a and a are stored as "a b", the same on
    // each run.
    std::set<std::string> ids;
    for (Modification* m : c->modifications) ids.insert(m->id);
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : " ") + id;
    const ARAArchivingControllerInterface& a = *c->host->archivingControllerInterface;
    return a.writeBytesToArchive(c->host->archivingControllerHostRef, writer, 0, text.size(),
                                 reinterpret_cast<const uint8_t*>(text.data()));
  };
  return t;
}

// One table for all controllers; what differs between them is reached through the reference passed
// to each call.
const ARADocumentControllerInterface kControllerTable = makeControllerTable();

// Adding and removing regions does nothing, as the audio passes through whatever is assigned.
const ARAPlaybackRendererInterface kPlaybackRenderer = {
    sizeof(ARAPlaybackRendererInterface),
    [](ARARendererRef, ARAPlaybackRegionRef) {},
    [](ARARendererRef, ARAPlaybackRegionRef) {},
};

const ARAEditorRendererInterface kEditorRenderer = {
    sizeof(ARAEditorRendererInterface),
    [](ARARendererRef, ARAPlaybackRegionRef) {},
    [](ARARendererRef, ARAPlaybackRegionRef) {},
    [](ARARendererRef renderer, ARARegionSequenceRef) {
      // A renderer reference is the plugin, not the controller, so self would be the wrong cast
      // here. The call is counted with the controller's edits and shows in its next log line.
      reinterpret_cast<AraPlugin*>(renderer)->controller->note("addRegionSequence");
    },
    [](ARARendererRef, ARARegionSequenceRef) {},
};

// The count of 2 in kFactory includes the null entry, so a host that walks the list meets it
// before the usable id.
const char* const kCompatibleIds[] = {nullptr, "org.zent.test.ara.1"};

const ARAFactory kFactory = {
    sizeof(ARAFactory),
    kApiGenerationAra2,
    5,
    [](const ARAInterfaceConfiguration*) {},
    [] {},
    "Zent Test ARA",
    "zent",
    "",
    "1.0.1",
    [](const ARADocumentControllerHostInstance* host,
       const ARADocumentProperties*) -> const ARADocumentControllerInstance* {
      // The document properties given at creation are ignored and not noted; only later updates of
      // them reach the log.
      auto* c = new Controller();
      c->host = host;
      c->instance = {sizeof(ARADocumentControllerInstance), reinterpret_cast<ARADocumentControllerRef>(c),
                     &kControllerTable};
      return &c->instance;
    },
    "org.zent.test.ara",
    2,
    kCompatibleIds,
    0,
    nullptr,
    0,
    0,
    nullptr,
};

const clap_ara_plugin_extension_t kAraExtension = {
    [](const clap_plugin_t*) -> const void* { return &kFactory; },
    [](const clap_plugin_t* plugin, const void* controllerRef, uint32_t, uint32_t) -> const void* {
      // The void pointer goes back to Plugin first and only then down to AraPlugin, as a direct
      // cast would skip any adjustment between the two.
      auto* self = static_cast<AraPlugin*>(static_cast<Plugin*>(plugin->plugin_data));
      Controller* c = reinterpret_cast<Controller*>(const_cast<void*>(controllerRef));
      // Linked both ways: the plugin reaches the controller to note renderer calls, and the
      // controller reaches the plugin to log. Binding has to come before the first endEditing
      // whose line a test wants to see.
      self->controller = c;
      c->plugin = self;
      // Both renderer references are this plugin, and the null pair after them means that no
      // editor view is offered. The role arguments of the call are not looked at.
      self->bound = {sizeof(ARAPlugInExtensionInstance),
                     reinterpret_cast<ARARendererRef>(self),
                     &kPlaybackRenderer,
                     reinterpret_cast<ARARendererRef>(self),
                     &kEditorRenderer,
                     nullptr,
                     nullptr,
                     {nullptr, nullptr}};
      return &self->bound;
    },
};

const void* AraPlugin::extension(const char* id) {
  if (!std::strcmp(id, CLAP_EXT_ARA)) return &kAraExtension;
  return Plugin::extension(id);
}

}  // namespace

// Outside the unnamed namespace so that other sources can link to it while AraPlugin stays
// private. The caller gets a newly allocated plugin.
zent::testplugin::Plugin* makeAraPlugin(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor) {
  return new AraPlugin(host, descriptor);
}
