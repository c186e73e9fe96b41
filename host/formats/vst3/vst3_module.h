// A loaded VST3 module with its factory and class list, the plug-in objects
// of one class (component, processor, controller and their connection), the
// class description of a scan or LOAD, and the VST3 format itself.
//
// On Linux a module is <Name>.vst3/Contents/x86_64-linux/<Name>.so or a
// shared object named <Name>.vst3. ModuleEntry runs (when exported) before
// the factory is taken, and ModuleExit when the last holder of the module
// goes; the shared object stays mapped for the life of the process.
// Everything here runs on one thread: the scan's, or the session's main
// thread during LOAD.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/formats/format.h"
#include "host/formats/vst3/vst3_objects.h"

namespace zent::host::vst3 {

struct ClassInfo {
  Uid id{};
  std::string category;
  std::string name;
  std::string vendor;
  std::string version;
  std::vector<std::string> subCategories;
  std::string subCategoriesString() const;  // joined by "|"
};

class Vst3Module {
 public:
  ~Vst3Module();
  // Null with `error` set when the path holds no loadable module: "Could not
  // load <path>: " and the reason (the system loader's, a shared object cut
  // short, no factory), or "The module <path> did not start.".
  static std::shared_ptr<Vst3Module> create(const std::string& path, std::string& error);

  IPluginFactory* factory() const { return factoryRef.get(); }
  // The factory's vendor, at most 64 characters.
  std::string vendor() const;
  std::vector<ClassInfo> classInfos() const;
  void setHostContext(FUnknown* context) const;

 private:
  Ref<IPluginFactory> factoryRef;
  ModuleExitProc exitProc = nullptr;
};

std::shared_ptr<Vst3Module> loadVst3Module(const std::string& path, std::string& error);

// The class id as 32 upper-case hexadecimal digits in stored byte order.
std::string uidText(const Uid& id);

struct ComponentPair {
  Ref<IComponent> component;
  Ref<IAudioProcessor> processor;
  Ref<IEditController> controller;
  bool controllerIsComponent = false;
  Ref<ConnectionProxy> componentProxy;
  Ref<ConnectionProxy> controllerProxy;
  bool controllerInitialised = false;

  ~ComponentPair() { teardown(); }
  bool setup(const Vst3Module& module, const ClassInfo& cls, FUnknown* hostContext, IComponentHandler* handler,
             std::string& error);
  void teardown();
};

bool componentOffersAra(IComponent* component);
void describeVst3Class(const ClassInfo& cls, const std::string& factoryVendor, const ComponentPair& pair,
                       PluginDescription& out);

std::unique_ptr<Format> makeVst3Format();

}  // namespace zent::host::vst3
