/*
 * Loads a VST3 shared object, reads its class list and builds the working objects of one class.
 * loadVst3Module wraps Vst3Module::create and turns exceptions into an error text. The module's
 * factory then yields the ClassInfo records, and ComponentPair::setup uses one of them to create
 * and link component, processor and controller. describeVst3Class questions such a pair about its
 * buses and editor. The pair's objects run code of the module, so teardown has to happen before
 * the last holder lets the module go.
 */
#include "host/formats/vst3/vst3_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "host/formats/shared_object_check.h"

namespace zent::host::vst3 {

namespace {

// Reads a fixed-size field that may be filled to its end without a terminator: it stops at the
// first zero or at `size`, whichever comes first.
std::string fixedText(const char* text, size_t size) {
  size_t n = 0;
  while (n < size && text[n]) ++n;
  return std::string(text, n);
}

// "Fx|Delay" gives "Fx" and "Delay". Empty text gives an empty list, while "Fx|" gives "Fx" and an
// empty entry, because `start` equal to the size still passes the loop test.
std::vector<std::string> splitCategories(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// The shared object of a module path: inside a bundle folder, or the file itself.
std::string sharedObjectOf(const std::string& path) {
  struct stat info;
  // A path that cannot be examined is returned as it stands, which leaves the failure to be
  // reported by create.
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return path;
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // For "/a/Gain.vst3/" the trailing slash is gone by now, this leaves "Gain.vst3" and the next
  // step "Gain", so the file sought is Contents/x86_64-linux/Gain.so. Without any slash rfind
  // gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  name = name.substr(name.rfind('/') + 1);
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0) name.resize(name.size() - 5);
  return path + "/Contents/x86_64-linux/" + name + ".so";
}

}  // namespace

std::string ClassInfo::subCategoriesString() const {
  std::string joined;
  for (size_t k = 0; k < subCategories.size(); ++k) joined += (k ? "|" : "") + subCategories[k];
  return joined;
}

// The factory is code and data of the module, so it is released before ModuleExit. `exitProc` is
// null when the module has no ModuleEntry, refused to start or exports no ModuleExit.
Vst3Module::~Vst3Module() {
  factoryRef.reset();
  if (exitProc) exitProc();
}

std::shared_ptr<Vst3Module> Vst3Module::create(const std::string& path, std::string& error) {
  const std::string object = sharedObjectOf(path);
  auto refuse = [&](const std::string& reason) {
    error = "Could not load " + path + ": " + reason + ".";
    return nullptr;
  };
  std::string cut;
  // Checked ahead of dlopen because mapping a file that was cut short can end the process with a
  // signal instead of returning null.
  if (!sharedObjectIsWhole(object, cut)) return refuse(cut);
  // Kept mapped for the life of the process, as the CLAP modules are.
  void* library = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    return refuse(reason ? reason : "the system's loader gave no reason");
  }
  auto getFactory = reinterpret_cast<GetFactoryProc>(dlsym(library, "GetPluginFactory"));
  if (!getFactory) return refuse(object + " has no GetPluginFactory: it is not a VST3 module");
  // From here on a return without the module runs its destructor. `exitProc` is set after
  // ModuleEntry has succeeded, so a module that refused to start gets no ModuleExit.
  auto module = std::shared_ptr<Vst3Module>(new Vst3Module);
  if (auto entry = reinterpret_cast<ModuleEntryProc>(dlsym(library, "ModuleEntry"))) {
    if (!entry(library)) {
      error = "The module " + path + " did not start.";
      return nullptr;
    }
    module->exitProc = reinterpret_cast<ModuleExitProc>(dlsym(library, "ModuleExit"));
  }
  // GetPluginFactory hands over a reference, and adopt takes it without counting again.
  module->factoryRef = Ref<IPluginFactory>::adopt(getFactory());
  if (!module->factoryRef) return refuse(object + "'s GetPluginFactory gave no factory");  // ModuleExit runs
  return module;
}

std::string Vst3Module::vendor() const {
  PFactoryInfo info{};
  if (factoryRef->getFactoryInfo(&info) != kResultOk) return "";
  return fixedText(info.vendor, 64);
}

// Asks for each class in the richest form first and falls back class by class: Unicode, then the
// second form, then the basic one, which leaves vendor, version and subcategories empty. A class
// that answers none of them is skipped, so a place in the result need not equal the factory's
// index.
std::vector<ClassInfo> Vst3Module::classInfos() const {
  std::vector<ClassInfo> out;
  IPluginFactory* factory = factoryRef.get();
  auto factory3 = queryAs<IPluginFactory3>(factory, kIPluginFactory3Iid);
  auto factory2 = queryAs<IPluginFactory2>(factory, kIPluginFactory2Iid);
  const int32_t count = factory->countClasses();
  for (int32_t k = 0; k < count; ++k) {
    ClassInfo cls;
    PClassInfoW wide{};
    PClassInfo2 info2{};
    PClassInfo info{};
    if (factory3 && factory3->getClassInfoUnicode(k, &wide) == kResultOk) {
      std::memcpy(cls.id.bytes, wide.cid, 16);
      cls.category = fixedText(wide.category, 32);
      cls.name = toUtf8(wide.name, 64);
      cls.vendor = toUtf8(wide.vendor, 64);
      cls.version = toUtf8(wide.version, 64);
      cls.subCategories = splitCategories(fixedText(wide.subCategories, 128));
    } else if (factory2 && factory2->getClassInfo2(k, &info2) == kResultOk) {
      std::memcpy(cls.id.bytes, info2.cid, 16);
      cls.category = fixedText(info2.category, 32);
      cls.name = fixedText(info2.name, 64);
      cls.vendor = fixedText(info2.vendor, 64);
      cls.version = fixedText(info2.version, 64);
      cls.subCategories = splitCategories(fixedText(info2.subCategories, 128));
    } else if (factory->getClassInfo(k, &info) == kResultOk) {
      std::memcpy(cls.id.bytes, info.cid, 16);
      cls.category = fixedText(info.category, 32);
      cls.name = fixedText(info.name, 64);
    } else {
      continue;
    }
    out.push_back(std::move(cls));
  }
  return out;
}

void Vst3Module::setHostContext(FUnknown* context) const {
  if (auto factory3 = queryAs<IPluginFactory3>(factoryRef.get(), kIPluginFactory3Iid)) factory3->setHostContext(context);
}

// A null result comes with a non-empty `error`, whatever was thrown, and a success leaves it
// cleared of earlier text.
std::shared_ptr<Vst3Module> loadVst3Module(const std::string& path, std::string& error) {
  std::shared_ptr<Vst3Module> module;
  error.clear();
  try {
    module = Vst3Module::create(path, error);
  } catch (const std::exception& e) {
    error = e.what();
    module = nullptr;
  } catch (...) {
    error = "The module threw while loading.";
    module = nullptr;
  }
  if (!module && error.empty()) error = "Could not load " + path + ".";
  return module;
}

std::string uidText(const Uid& id) {
  std::string text;
  char digits[3];
  for (char byte : id.bytes) {
    // The cast through uint8_t matters where char is signed: 0x9A would otherwise widen to
    // FFFFFF9A, and the three-byte buffer would keep "FF".
    std::snprintf(digits, sizeof digits, "%02X", unsigned(uint8_t(byte)));
    text += digits;
  }
  return text;
}

// Builds the pair step by step and may return false with some parts already in place, which
// teardown then undoes. True does not promise a controller: a plug-in without one is accepted, so
// users of the pair have to test `controller`.
bool ComponentPair::setup(const Vst3Module& module, const ClassInfo& cls, FUnknown* hostContext,
                          IComponentHandler* handler, std::string& error) {
  void* made = nullptr;
  if (module.factory()->createInstance(cls.id.bytes, kIComponentIid.bytes, &made) != kResultOk || !made) {
    error = "The plug-in did not create its component.";
    return false;
  }
  component = Ref<IComponent>::adopt(static_cast<IComponent*>(made));
  if (component->initialize(hostContext) != kResultOk) {
    // Dropped at once so that teardown does not call terminate on a component that never
    // initialised. The controller below is treated alike.
    component.reset();
    error = "The plug-in's component did not initialise.";
    return false;
  }
  processor = queryAs<IAudioProcessor>(component.get(), kIAudioProcessorIid);
  if (!processor) {
    error = "The plug-in's component is not an audio processor.";
    return false;
  }
  controller = queryAs<IEditController>(component.get(), kIEditControllerIid);
  if (controller) {
    // Component and controller are one object here and it is already initialised.
    // `controllerInitialised` stays false, so teardown terminates it once and not twice.
    controllerIsComponent = true;
  } else {
    TUID controllerId{};
    made = nullptr;
    if (component->getControllerClassId(controllerId) == kResultOk &&
        module.factory()->createInstance(controllerId, kIEditControllerIid.bytes, &made) == kResultOk && made) {
      controller = Ref<IEditController>::adopt(static_cast<IEditController*>(made));
      if (controller->initialize(hostContext) != kResultOk) {
        controller.reset();
        error = "The plug-in's edit controller did not initialise.";
        return false;
      }
      controllerInitialised = true;
    }
  }
  if (!controller) return true;
  if (handler) controller->setComponentHandler(handler);
  // A single object needs neither a connection to itself nor a copy of its own state.
  if (controllerIsComponent) return true;
  auto componentPoint = queryAs<IConnectionPoint>(component.get(), kIConnectionPointIid);
  auto controllerPoint = queryAs<IConnectionPoint>(controller.get(), kIConnectionPointIid);
  if (componentPoint && controllerPoint) {
    // Each proxy stands in front of one side. The component is handed componentProxy as its peer,
    // and what it sends there goes on to the controller; controllerProxy does the same the other
    // way.
    componentProxy = Ref<ConnectionProxy>::adopt(new ConnectionProxy(componentPoint.get()));
    controllerProxy = Ref<ConnectionProxy>::adopt(new ConnectionProxy(controllerPoint.get()));
    if (componentProxy->connect(controllerPoint.get()) != kResultOk ||
        controllerProxy->connect(componentPoint.get()) != kResultOk) {
      error = "The plug-in's component and controller did not connect.";
      return false;
    }
  }
  auto stream = Ref<MemoryStream>::adopt(new MemoryStream);
  if (component->getState(stream.get()) == kResultOk) {
    // Writing the state left the position at the end, and without the rewind the controller would
    // read nothing.
    stream->seek(0, IBStream::kIBSeekSet, nullptr);
    controller->setComponentState(stream.get());
  }
  return true;
}

// Undoes setup in reverse: disconnect, take back the handler, terminate, then release. It copes
// with a half-built pair and can be called again, since the references and flags are cleared at
// the end.
void ComponentPair::teardown() {
  auto point = [](FUnknown* object) { return queryAs<IConnectionPoint>(object, kIConnectionPointIid); };
  if (componentProxy && controller) {
    // The proxy compares pointers and refuses a peer other than the one it was connected to, so
    // the point is queried from the same object as in setup.
    if (auto p = point(controller.get())) componentProxy->disconnect(p.get());
  }
  if (controllerProxy && component) {
    if (auto p = point(component.get())) controllerProxy->disconnect(p.get());
  }
  componentProxy.reset();
  controllerProxy.reset();
  if (controller) controller->setComponentHandler(nullptr);
  if (component) component->terminate();
  if (controllerInitialised) controller->terminate();
  controllerInitialised = false;
  controllerIsComponent = false;
  processor.reset();
  controller.reset();
  component.reset();
}

bool componentOffersAra(IComponent* component) {
  if (!queryAs<FUnknown>(component, kAraIPlugInEntryPointIid)) return false;
  return bool(queryAs<FUnknown>(component, kAraIPlugInEntryPoint2Iid));
}

void describeVst3Class(const ClassInfo& cls, const std::string& factoryVendor, const ComponentPair& pair,
                       PluginDescription& out) {
  out.format = "VST3";
  out.uid = uidText(cls.id);
  out.name = cls.name;
  out.vendor = cls.vendor.empty() ? factoryVendor : cls.vendor;
  out.version = cls.version;
  out.category = cls.subCategoriesString();
  IComponent* component = pair.component.get();
  // Looks at bus 0 alone and gives 0 unless it is a main bus with at least one channel.
  auto mainChannels = [&](int32_t direction) -> uint32_t {
    BusInfo info{};
    if (component->getBusCount(kAudio, direction) < 1 || component->getBusInfo(kAudio, direction, 0, info) != kResultOk ||
        info.busType != kMain || info.channelCount < 1) {
      return 0;
    }
    return uint32_t(info.channelCount);
  };
  out.inputs = mainChannels(kInput);
  out.outputs = mainChannels(kOutput);
  out.sidechain = 0;
  const int32_t inputBuses = component->getBusCount(kAudio, kInput);
  for (int32_t b = 0; b < inputBuses; ++b) {
    BusInfo info{};
    if (component->getBusInfo(kAudio, kInput, b, info) == kResultOk && info.busType == kAux) {
      out.sidechain = info.channelCount < 1 ? 0 : uint32_t(info.channelCount);
      // The first auxiliary input decides the sidechain width, and later ones are ignored.
      break;
    }
  }
  out.ara = componentOffersAra(component);
  auto has = [&](std::initializer_list<const char*> names) {
    for (const auto& sub : cls.subCategories) {
      for (const char* name : names) {
        if (sub == name) return true;
      }
    }
    return false;
  };
  // The order of the tests decides. "Instrument|Fx" is an instrument, since that word wins
  // outright, while "Generator|Fx" is an effect unless it has no audio output and has event buses
  // both ways, which makes it "midi". Without telling subcategories, audio both in and out means
  // an effect.
  const bool effectish = has({"Fx", "Spatial", "Analyzer", "Up-Downmix"});
  if (has({"Instrument"}) || (has({"Generator"}) && !effectish)) {
    out.kind = "instrument";
  } else if (out.outputs == 0 && component->getBusCount(kEvent, kInput) > 0 &&
             component->getBusCount(kEvent, kOutput) > 0) {
    out.kind = "midi";
  } else if (effectish || (out.inputs > 0 && out.outputs > 0)) {
    out.kind = "effect";
  } else {
    out.kind = "unknown";
  }
  out.hasEditor = false;
  if (pair.controller) {
    if (IPlugView* view = pair.controller->createView("editor")) {
      // createView returns a reference the caller owns. Its existence is all that is asked, so it
      // is given back unopened.
      view->release();
      out.hasEditor = true;
    }
  }
}

}  // namespace zent::host::vst3
