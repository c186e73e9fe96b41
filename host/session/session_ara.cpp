// Clip access: the binding LOAD makes, ARA_MODEL's edit cycles, the
// "ZENTARA1" archives of ARA_SAVE and ARA_RESTORE, and the plug-in's
// playback requests.
#include "host/payload/payload_json.h"
#include "host/session/session.h"
#include "shared/frames/frames.h"

namespace zent::host {
namespace {

uint16_t typeNumber(FrameType type) { return static_cast<uint16_t>(type); }

// The longest archive a frame carries.
constexpr size_t kLongestArchive = 0xFFFFFF0;

const char* const kNotBound = "This plug-in is not bound to the track's clips.";

}  // namespace

// Returns an empty string when the instance is bound and araDocument holds its document; otherwise
// the text says why not, and araDocument is left as it was. The caller must look at plugin again
// even after a failure, because a rejected extension replaces the instance with whatever
// format.load returns, with loadError as that load's own report.
std::string Session::bindAra(std::unique_ptr<PluginInstance>& plugin, Format& format, const std::string& path,
                             const std::string& uid, std::string& loadError) {
  const void* factory = plugin->araFactory();
  if (!factory) return "the plug-in does not offer clip access (ARA)";
  std::string error;
  std::unique_ptr<ara::Document> document =
      ara::Document::create(factory, title.empty() ? "Rero Rodadu" : title, this, error);
  if (!document) return error;
  const void* extension = plugin->bindAra(document->controllerRef(), ara::allAraRoles, ara::allAraRoles);
  if (!extension) return "the plug-in refused to be bound to the track's clips";
  if (!document->acceptExtension(extension, error)) {
    // The bound instance goes with its document; a fresh one runs unbound.
    plugin.reset();
    // The instance was bound through this document's controller, so it is destroyed before the
    // document and not after it.
    document.reset();
    plugin = format.load(path, uid, *this, loadError);
    return error;
  }
  araDocument = std::move(document);
  return "";
}

void Session::araModel(uint32_t id, const std::vector<uint8_t>& payload) {
  if (!araDocument) {
    sendError(id, "ARA_UNAVAILABLE", kNotBound);
    return;
  }
  ara::Model model;
  std::string error;
  if (!ara::Model::parse(payload.data(), payload.size(), model, error)) {
    sendError(id, "BAD_FRAME", "ARA_MODEL: " + error);
    return;
  }
  // Hands the document a way to run an edit inside restart, so apply itself need not know how the
  // session stops and starts the plug-in.
  const ara::RunStopped runStopped = [this](const std::function<void()>& edit) { return restart(edit); };
  if (!araDocument->apply(model, runStopped, error)) {
    sendError(id, "ARA_MODEL_FAILED", error);
    return;
  }
  // The counts are read after apply has succeeded, so they describe the document as it now stands
  // and not the request.
  sendPayload(typeNumber(FrameType::ARA_MODEL_APPLIED), id,
              JsonObjectWriter()
                  .addNumber("sources", double(araDocument->sourceCount()))
                  .addNumber("regions", double(araDocument->regionCount()))
                  .finish());
}

void Session::araSave(uint32_t id) {
  if (!araDocument) {
    sendError(id, "ARA_UNAVAILABLE", kNotBound);
    return;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!araDocument->saveArchive(bytes, error)) {
    sendError(id, "ARA_ARCHIVE_FAILED", error);
  } else if (bytes.size() > kLongestArchive) {
    // The limit is 268,435,440 bytes, 16 short of 256 MiB. A longer archive is answered with an
    // error and none of it is sent.
    sendError(id, "ARA_ARCHIVE_FAILED", "The plug-in's clip edits are larger than a frame can carry.");
  } else {
    sendPayload(typeNumber(FrameType::ARA_ARCHIVE), id, bytes.data(), bytes.size());
  }
}

void Session::araRestore(uint32_t id, const std::vector<uint8_t>& payload) {
  if (!araDocument) {
    sendError(id, "ARA_UNAVAILABLE", kNotBound);
    return;
  }
  std::string error;
  if (!araDocument->restoreArchive(payload.data(), payload.size(), error)) {
    sendError(id, "ARA_ARCHIVE_FAILED", error);
    return;
  }
  sendPayload(typeNumber(FrameType::ARA_RESTORED), id, "{}");
}

// Goes out with id 0, as it answers no request from the other side. A request made while loaded is
// still false is dropped without a trace, not kept for later.
void Session::playbackRequest(const std::string& json) {
  if (loaded.load(std::memory_order_acquire)) sendPayload(typeNumber(FrameType::ARA_PLAYBACK_REQUEST), 0, json);
}

}  // namespace zent::host
