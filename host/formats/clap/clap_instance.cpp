// Creation, the host extensions the plug-in calls, and the main-thread
// operations of a CLAP instance.
#include "host/formats/clap/clap_instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zent::host {

thread_local bool clapAudioContext = false;

namespace {

// Upper limit, in bytes, on the whole state saveState accepts: 268,435,440, which is 16 bytes
// short of 256 MiB.
constexpr uint64_t kLongestState = 0xFFFFFF0;

ClapInstance* self(const clap_host_t* host) { return static_cast<ClapInstance*>(host->host_data); }

// Debug lines are dropped. Info becomes level 0 and warning level 1; every other severity,
// including the two misbehaving ones, becomes level 2. A null message leaves just the prefix, if
// there is one.
void logLine(const clap_host_t* host, int32_t severity, const char* message) {
  if (severity == CLAP_LOG_DEBUG) return;
  std::string text;
  if (severity == CLAP_LOG_PLUGIN_MISBEHAVING) text = "the plug-in misbehaved: ";
  if (severity == CLAP_LOG_HOST_MISBEHAVING) text = "the plug-in says the host misbehaved: ";
  if (message) text += message;
  const int level = severity == CLAP_LOG_WARNING ? 1 : severity == CLAP_LOG_INFO ? 0 : 2;
  self(host)->callbacks->log(level, text);
}

// The callback has to exist before addTimer returns the id it must report, so both share a cell
// that is filled in afterwards. A tick that comes while the cell is still invalid does nothing,
// and so does one before create() has fetched timerSupport. An id of 0 from addTimer means
// failure, and the plug-in then sees CLAP_INVALID_ID.
bool registerTimer(const clap_host_t* host, uint32_t periodMs, clap_id* id) {
  ClapInstance* instance = self(host);
  *id = CLAP_INVALID_ID;
  auto cell = std::make_shared<uint32_t>(CLAP_INVALID_ID);
  const uint32_t given = instance->callbacks->addTimer(periodMs, [instance, cell] {
    if (instance->timerSupport && *cell != CLAP_INVALID_ID) instance->timerSupport->on_timer(instance->plugin, *cell);
  });
  if (given == 0) return false;
  *cell = given;
  *id = given;
  instance->timerIds.push_back(given);
  return true;
}

bool unregisterTimer(const clap_host_t* host, clap_id id) {
  ClapInstance* instance = self(host);
  // Only ids this instance registered reach removeTimer, so an unknown id or a second call for the
  // same one returns false.
  auto found = std::find(instance->timerIds.begin(), instance->timerIds.end(), id);
  if (found == instance->timerIds.end()) return false;
  instance->timerIds.erase(found);
  instance->callbacks->removeTimer(id);
  return true;
}

bool registerFd(const clap_host_t* host, int fd, uint32_t flags) {
  ClapInstance* instance = self(host);
  const bool added = instance->callbacks->addFd(fd, flags, [instance, fd](uint32_t given) {
    if (instance->posixFdSupport) instance->posixFdSupport->on_fd(instance->plugin, fd, given);
  });
  // Recorded only when the host accepted it, so the destructor removes just the descriptors that
  // are still registered.
  if (added) instance->fds.push_back(fd);
  return added;
}

bool unregisterFd(const clap_host_t* host, int fd) {
  ClapInstance* instance = self(host);
  auto found = std::find(instance->fds.begin(), instance->fds.end(), fd);
  if (found == instance->fds.end()) return false;
  instance->fds.erase(found);
  instance->callbacks->removeFd(fd);
  return true;
}

// Serves the rescan entry of both port extensions. The flags are ignored: whatever changed, an
// active plug-in gets a restart request and an inactive one gets nothing.
void restartWhenActive(const clap_host_t* host, uint32_t) {
  if (self(host)->isActive()) self(host)->callbacks->requestRestart();
}

// The two answers are not exclusive. While clapAudioContext is set, the main thread also passes as
// the audio thread, so a plug-in that checks its caller accepts audio-thread calls made from
// there.
const clap_host_thread_check_t kThreadCheck = {
    [](const clap_host_t* host) { return self(host)->callbacks->isMainThread(); },
    [](const clap_host_t* host) { return clapAudioContext || self(host)->callbacks->isAudioThread(); },
};
const clap_host_log_t kLog = {logLine};
const clap_host_params_t kParams = {
    [](const clap_host_t* host, uint32_t flags) {
      // Rescans that carry none of these three flags leave the value table untouched and are
      // dropped.
      if (!(flags & (CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_INFO | CLAP_PARAM_RESCAN_ALL))) return;
      ClapInstance* instance = self(host);
      // Set before the callback is requested, so the onMainThread() call that answers it finds the
      // flag and rebuilds the table.
      instance->rescanValues.store(true, std::memory_order_release);
      instance->callbacks->requestMainThreadCallback();
      instance->callbacks->paramsRescanned();
    },
    [](const clap_host_t*, clap_id, uint32_t) {},
    [](const clap_host_t* host) {
      self(host)->flushRequested.store(true, std::memory_order_release);
      self(host)->callbacks->requestParamFlush();
    },
};
const clap_host_latency_t kLatency = {[](const clap_host_t* host) { self(host)->callbacks->latencyChanged(); }};
const clap_host_tail_t kTail = {[](const clap_host_t*) {}};
const clap_host_state_t kState = {[](const clap_host_t* host) { self(host)->callbacks->stateDirty(); }};
// Requests to show or hide the editor are refused. A resize request returns true once it is passed
// on, which says nothing about the size the window ends up with. The closed entry leaves
// editorCreated set, so a later closeEditor() still calls the plug-in's destroy.
const clap_host_gui_t kGui = {
    [](const clap_host_t*) {},
    [](const clap_host_t* host, uint32_t width, uint32_t height) {
      self(host)->callbacks->editorResizeRequested(width, height);
      return true;
    },
    [](const clap_host_t*) { return false; },
    [](const clap_host_t*) { return false; },
    [](const clap_host_t* host, bool) { self(host)->callbacks->editorClosed(); },
};
const clap_host_timer_support_t kTimers = {registerTimer, unregisterTimer};
const clap_host_posix_fd_support_t kFds = {
    registerFd,
    [](const clap_host_t* host, int fd, uint32_t flags) { return self(host)->callbacks->modifyFd(fd, flags); },
    unregisterFd,
};
const clap_host_audio_ports_t kAudioPorts = {[](const clap_host_t*, uint32_t) { return true; }, restartWhenActive};
const clap_host_note_ports_t kNotePorts = {[](const clap_host_t*) -> uint32_t { return 3; }, restartWhenActive};

struct ExtensionEntry {
  const char* id;
  const void* table;
};
// The tables lose their type here and the plug-in casts them back by id, so each id must stand
// beside the struct CLAP defines for it.
const ExtensionEntry kHostExtensions[] = {
    {CLAP_EXT_THREAD_CHECK, &kThreadCheck}, {CLAP_EXT_LOG, &kLog},       {CLAP_EXT_PARAMS, &kParams},
    {CLAP_EXT_LATENCY, &kLatency},          {CLAP_EXT_TAIL, &kTail},     {CLAP_EXT_STATE, &kState},
    {CLAP_EXT_GUI, &kGui},                  {CLAP_EXT_TIMER_SUPPORT, &kTimers}, {CLAP_EXT_POSIX_FD_SUPPORT, &kFds},
    {CLAP_EXT_AUDIO_PORTS, &kAudioPorts},   {CLAP_EXT_NOTE_PORTS, &kNotePorts},
};

// A null or unknown id gives null, which tells the plug-in that the host lacks that extension.
const void* hostExtension(const clap_host_t*, const char* id) {
  if (!id) return nullptr;
  for (const auto& entry : kHostExtensions) {
    if (!std::strcmp(entry.id, id)) return entry.table;
  }
  return nullptr;
}

// The cast is unchecked, so T must be the struct that belongs to id. The result is null when the
// plug-in does not offer the extension.
template <class T>
const T* pluginExtension(const clap_plugin_t* plugin, const char* id) {
  return static_cast<const T*>(plugin->get_extension(plugin, id));
}

uint32_t portChannels(const clap_plugin_audio_ports_t* ports, const clap_plugin_t* plugin, uint32_t index,
                      bool input) {
  // The count is checked first, so a missing port reads as 0 channels. With a single input port,
  // asking for index 1 returns 0 without calling get.
  if (ports->count(plugin, input) <= index) return 0;
  clap_audio_port_info_t port{};
  return ports->get(plugin, index, input, &port) ? port.channel_count : 0;
}

// Fixed-size character arrays filled by a plug-in may have no terminator, so the length is bounded
// by the capacity.
std::string upToZero(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

}  // namespace

// The host record and both event lists store this as a raw pointer, so the object must stay at one
// address for as long as the plug-in lives. create() therefore makes it on the heap.
ClapInstance::ClapInstance(std::shared_ptr<ClapModule> owner, HostCallbacks& hostCallbacks)
    : callbacks(&hostCallbacks), module(std::move(owner)) {
  host.clap_version = {1, 2, 10};
  host.host_data = this;
  host.name = "Rero Rodadu";
  host.vendor = "Corvane";
  host.url = "";
  host.version = "1.0.1";
  host.get_extension = hostExtension;
  host.request_restart = [](const clap_host_t* h) { self(h)->callbacks->requestRestart(); };
  host.request_process = [](const clap_host_t* h) { self(h)->callbacks->requestProcess(); };
  host.request_callback = [](const clap_host_t* h) {
    // The flag goes up before the host is asked, because onMainThread() calls the plug-in only if
    // it finds the flag set.
    self(h)->callbackRequested.store(true, std::memory_order_release);
    self(h)->callbacks->requestMainThreadCallback();
  };
  inputSlots.resize(kInputSlots);
  outputSlots.resize(kOutputSlots);
  midiOut.resize(kMidiOut);
  inEvents.ctx = this;
  inEvents.size = [](const clap_input_events_t* list) { return static_cast<ClapInstance*>(list->ctx)->inputCount; };
  inEvents.get = [](const clap_input_events_t* list, uint32_t index) -> const clap_event_header_t* {
    auto instance = static_cast<ClapInstance*>(list->ctx);
    // The slots vector keeps its full size, so inputCount, not the vector, marks where the valid
    // events end.
    if (index >= instance->inputCount) return nullptr;
    return reinterpret_cast<const clap_event_header_t*>(instance->inputSlots[index].bytes);
  };
  outEvents.ctx = this;
  outEvents.try_push = [](const clap_output_events_t* list, const clap_event_header_t* event) {
    return static_cast<ClapInstance*>(list->ctx)->pushOutput(event);
  };
}

std::unique_ptr<ClapInstance> ClapInstance::create(std::shared_ptr<ClapModule> module, const std::string& uid,
                                                   HostCallbacks& callbacks, std::string& error) {
  const clap_plugin_factory_t* factory = module->factory;
  const clap_plugin_descriptor_t* descriptor = nullptr;
  const uint32_t count = factory->get_plugin_count(factory);
  // The loop stops at the first descriptor whose id matches, so a duplicate id further on is never
  // used.
  for (uint32_t k = 0; k < count && !descriptor; ++k) {
    const clap_plugin_descriptor_t* candidate = factory->get_plugin_descriptor(factory, k);
    if (candidate && candidate->id && uid == candidate->id) descriptor = candidate;
  }
  if (!descriptor) {
    error = "There is no plug-in " + uid + " in " + module->path + ".";
    return nullptr;
  }
  // The instance comes before the plug-in because create_plugin is given the address of its host
  // record, and the plug-in may call the host through it from then on.
  std::unique_ptr<ClapInstance> instance(new ClapInstance(module, callbacks));
  instance->info = describeClapDescriptor(*descriptor);
  const clap_plugin_t* plugin = factory->create_plugin(factory, &instance->host, uid.c_str());
  if (!plugin) {
    error = "The plug-in " + uid + " could not be created.";
    return nullptr;
  }
  if (!plugin->init(plugin)) {
    // instance->plugin is still null here and the destructor does nothing in that case, so the
    // plug-in has to be destroyed by hand.
    plugin->destroy(plugin);
    error = "The plug-in " + uid + " did not initialise.";
    return nullptr;
  }
  ClapInstance& i = *instance;
  i.plugin = plugin;
  // Extensions are fetched after init because CLAP forbids get_extension before it. Each pointer
  // may be null, and the methods that use them test for that.
  i.params = pluginExtension<clap_plugin_params_t>(plugin, CLAP_EXT_PARAMS);
  i.latencyExt = pluginExtension<clap_plugin_latency_t>(plugin, CLAP_EXT_LATENCY);
  i.tailExt = pluginExtension<clap_plugin_tail_t>(plugin, CLAP_EXT_TAIL);
  i.state = pluginExtension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE);
  i.gui = pluginExtension<clap_plugin_gui_t>(plugin, CLAP_EXT_GUI);
  i.audioPorts = pluginExtension<clap_plugin_audio_ports_t>(plugin, CLAP_EXT_AUDIO_PORTS);
  i.notePorts = pluginExtension<clap_plugin_note_ports_t>(plugin, CLAP_EXT_NOTE_PORTS);
  i.timerSupport = pluginExtension<clap_plugin_timer_support_t>(plugin, CLAP_EXT_TIMER_SUPPORT);
  i.posixFdSupport = pluginExtension<clap_plugin_posix_fd_support_t>(plugin, CLAP_EXT_POSIX_FD_SUPPORT);
  i.render = pluginExtension<clap_plugin_render_t>(plugin, CLAP_EXT_RENDER);
  i.ara = pluginExtension<clap_ara_plugin_extension_t>(plugin, CLAP_EXT_ARA);
  // The draft id is tried only when the final one is absent. An extension lacking either function
  // is discarded, so araFactory() and bindAra() need to test just the one pointer.
  if (!i.ara) i.ara = pluginExtension<clap_ara_plugin_extension_t>(plugin, CLAP_EXT_ARA_DRAFT);
  if (i.ara && (!i.ara->get_factory || !i.ara->bind_to_document_controller)) i.ara = nullptr;
  if (i.ara) i.info.ara = true;
  // Port 0 is taken as the main port in each direction and input port 1 as the sidechain. A stereo
  // main input with a mono second input gives inputs 2 and sidechain 1. Without this extension the
  // figures from the descriptor stay.
  if (i.audioPorts) {
    i.info.inputs = portChannels(i.audioPorts, plugin, 0, true);
    i.info.outputs = portChannels(i.audioPorts, plugin, 0, false);
    i.info.sidechain = portChannels(i.audioPorts, plugin, 1, true);
  }
  i.info.hasEditor = i.hasEditor();
  return instance;
}

// The order matters: the editor goes first, then processing and activation end, then the host's
// timers and descriptors are removed, and the plug-in is destroyed last, so no callback can reach
// a destroyed plug-in. The module member is released after this body, so it outlasts the destroy
// call.
ClapInstance::~ClapInstance() {
  if (plugin) {
    closeEditor();
    stopAndDeactivate();
    delete pendingValues.exchange(nullptr);
    delete retiredValues.exchange(nullptr);
    for (uint32_t id : timerIds) callbacks->removeTimer(id);
    for (int fd : fds) callbacks->removeFd(fd);
    // With the lists empty, an unregister call the plug-in makes from inside destroy finds nothing
    // and returns false.
    timerIds.clear();
    fds.clear();
    plugin->destroy(plugin);
    plugin = nullptr;
  }
}

std::vector<ParamInfo> ClapInstance::parameters() {
  std::vector<ParamInfo> out;
  if (!params) return out;
  const uint32_t count = params->count(plugin);
  static constexpr std::pair<uint32_t, uint32_t> kFlags[] = {
      {CLAP_PARAM_IS_AUTOMATABLE, kParamAutomatable}, {CLAP_PARAM_IS_READONLY, kParamReadOnly},
      {CLAP_PARAM_IS_HIDDEN, kParamHidden},           {CLAP_PARAM_IS_BYPASS, kParamBypass},
      {CLAP_PARAM_IS_ENUM, kParamList},               {CLAP_PARAM_IS_PERIODIC, kParamPeriodic},
  };
  for (uint32_t k = 0; k < count; ++k) {
    clap_param_info_t clap{};
    // A parameter whose info cannot be read is skipped, so the result can be shorter than count
    // and its indexes need not match the plug-in's. Use the ids instead.
    if (!params->get_info(plugin, k, &clap)) continue;
    ParamInfo p;
    p.id = clap.id;
    p.name = upToZero(clap.name, sizeof clap.name);
    p.module = upToZero(clap.module, sizeof clap.module);
    p.min = clap.min_value;
    p.max = clap.max_value;
    p.defaultValue = clap.default_value;
    // Steps are the intervals, not the positions: a range of 0 to 3 gives 3 steps and four values.
    // A maximum below the minimum gives 0.
    if (clap.flags & CLAP_PARAM_IS_STEPPED) p.steps = int32_t(std::round(std::max(p.max - p.min, 0.0)));
    for (const auto& [from, to] : kFlags) {
      if (clap.flags & from) p.flags |= to;
    }
    if (!params->get_value(plugin, p.id, &p.value)) p.value = p.defaultValue;
    out.push_back(std::move(p));
  }
  return out;
}

// On failure text is left unchanged. The function pointer is tested as well as the extension,
// since a plug-in may leave it null.
bool ClapInstance::valueToText(uint32_t id, double value, std::string& text) {
  if (!params || !params->value_to_text) return false;
  char buffer[256] = {};
  if (!params->value_to_text(plugin, id, value, buffer, sizeof buffer)) return false;
  text = upToZero(buffer, sizeof buffer);
  return true;
}

// Reports 0 while inactive, even if the plug-in would have a latency once activated.
uint32_t ClapInstance::latency() { return latencyExt && active ? latencyExt->get(plugin) : 0; }

uint32_t ClapInstance::tail() {
  if (!tailExt || !active) return 0;
  const uint32_t frames = tailExt->get(plugin);
  // CLAP treats a tail of 0x7FFFFFFF or more as infinite, and all such values are folded into
  // 0xFFFFFFFF. A tail of 48000 frames passes through unchanged.
  return frames >= 0x7FFFFFFFu ? 0xFFFFFFFFu : frames;
}

bool ClapInstance::saveState(std::vector<uint8_t>& out, std::string& error) {
  if (!state) {
    error = "This plug-in keeps no state.";
    return false;
  }
  // Each write appends, so old contents must go first. When the save fails, out may still hold the
  // part written so far.
  out.clear();
  clap_ostream_t stream{&out, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
                          auto bytes = static_cast<std::vector<uint8_t>*>(s->ctx);
                          // Written as a subtraction because size comes from the plug-in and
                          // adding it could wrap around. The stored size never exceeds the limit,
                          // so the subtraction cannot. With 10 bytes of room left, a write of 11
                          // returns -1 and stores nothing.
                          if (size > kLongestState - bytes->size()) return -1;
                          auto from = static_cast<const uint8_t*>(buffer);
                          bytes->insert(bytes->end(), from, from + size);
                          return int64_t(size);
                        }};
  if (!state->save(plugin, &stream)) {
    error = "The plug-in could not save its state.";
    return false;
  }
  return true;
}

bool ClapInstance::loadState(const uint8_t* data, size_t size, std::string& error) {
  if (!state) {
    error = "This plug-in keeps no state.";
    return false;
  }
  struct Reader {
    const uint8_t* data;
    size_t left;
  } reader{data, size};
  clap_istream_t stream{&reader, [](const clap_istream_t* s, void* buffer, uint64_t asked) -> int64_t {
                          auto r = static_cast<Reader*>(s->ctx);
                          // Hands out at most what is left: with 10 bytes remaining, a request for
                          // 16 returns 10 and the next returns 0, which marks the end of the
                          // stream.
                          const size_t count = size_t(std::min<uint64_t>(asked, r->left));
                          // An empty state may come with a null data pointer, which memcpy must
                          // not be given even for zero bytes.
                          if (count) std::memcpy(buffer, r->data, count);
                          r->data += count;
                          r->left -= count;
                          return int64_t(count);
                        }};
  if (!state->load(plugin, &stream)) {
    error = "The plug-in did not take that state.";
    return false;
  }
  // A new state can change any parameter, so the host's value table is read afresh, but only once
  // the plug-in has accepted the state.
  rebuildValues();
  return true;
}

// Each flag is cleared before its work is done, so a request raised during that work sets it again
// and is kept for the next call. The rescan check comes last so that a rescan the plug-in asks for
// inside on_main_thread is handled in the same pass.
void ClapInstance::onMainThread() {
  if (callbackRequested.exchange(false, std::memory_order_acq_rel)) plugin->on_main_thread(plugin);
  delete retiredValues.exchange(nullptr, std::memory_order_acq_rel);
  if (rescanValues.exchange(false, std::memory_order_acq_rel)) rebuildValues();
}

const void* ClapInstance::araFactory() { return ara ? ara->get_factory(plugin) : nullptr; }

const void* ClapInstance::bindAra(const void* controller, uint32_t known, uint32_t assigned) {
  // Binding happens at most once and must come before activation. A bind that returns null leaves
  // araBound false, so it can be tried again.
  if (!ara || araBound || active) return nullptr;
  const void* bound = ara->bind_to_document_controller(plugin, controller, known, assigned);
  araBound = bound != nullptr;
  return bound;
}

bool ClapInstance::hasEditor() {
  // The false asks for an embedded rather than a floating window, so a plug-in that offers only
  // floating editors counts as having none.
  return gui && gui->is_api_supported && gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false);
}

// The 2 is the same window API number that openEditor() requires in parent.api.
std::vector<int> ClapInstance::editorApis() { return hasEditor() ? std::vector<int>{2} : std::vector<int>{}; }

bool ClapInstance::openEditor(NativeWindow parent, EditorSize& size, std::string& error) {
  if (parent.api != 2 || !hasEditor()) {
    error = "This plug-in has no editor for this system's windows.";
    return false;
  }
  // Any editor still open is destroyed first, so an instance has one editor at a time.
  closeEditor();
  if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) {
    error = "The plug-in could not create its editor.";
    return false;
  }
  editorCreated = true;
  size.resizable = gui->can_resize(plugin);
  uint32_t w0 = 0, h0 = 0;
  // This size, read before the editor has a parent, is kept as a fallback for the one read after
  // show.
  if (!gui->get_size(plugin, &w0, &h0)) w0 = h0 = 0;
  clap_window_t window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = reinterpret_cast<unsigned long>(parent.handle);
  if (!gui->set_parent(plugin, &window)) {
    // The editor already exists at this point, so a refused parent means destroying it and
    // clearing the flag; otherwise closeEditor() would destroy it a second time.
    gui->destroy(plugin);
    editorCreated = false;
    error = "The plug-in's editor would not go into the host's window.";
    return false;
  }
  gui->show(plugin);
  uint32_t w1 = 0, h1 = 0;
  // A zero in either dimension counts as no answer. If the plug-in gave 800 by 600 earlier and 0
  // by 0 now, the caller gets 800 by 600. If both reads fail, it gets zeros.
  const bool sized = gui->get_size(plugin, &w1, &h1) && w1 && h1;
  size.width = sized ? w1 : w0;
  size.height = sized ? h1 : h0;
  return true;
}

// Both arguments are also results. adjust_size may change them to a size the plug-in prefers, and
// if set_size is refused they are replaced by the editor's current size. The return value is true
// in either case, so the caller must read them back.
bool ClapInstance::resizeEditor(uint32_t& width, uint32_t& height) {
  if (!editorCreated || !gui->can_resize(plugin)) return false;
  gui->adjust_size(plugin, &width, &height);
  if (!gui->set_size(plugin, width, height)) gui->get_size(plugin, &width, &height);
  return true;
}

void ClapInstance::closeEditor() {
  if (!editorCreated) return;
  // Cleared before the plug-in is called, so a nested closeEditor() returns at once instead of
  // destroying the editor twice.
  editorCreated = false;
  gui->destroy(plugin);
}

}  // namespace zent::host
