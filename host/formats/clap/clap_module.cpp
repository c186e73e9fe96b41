/*
 * Loads a CLAP shared library, checks its entry and factory tables, and turns plug-in descriptors
 * into the host's own description record. Loading runs from cheap file checks through dlopen and
 * the entry's init to the factory lookup, and the first failing step fills the error text and
 * returns null. Only a library whose init succeeded gets a module object, so init and deinit stay
 * paired.
 */
#include "host/formats/clap/clap_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "host/formats/shared_object_check.h"

namespace zent::host {

// A module gets its entry only after init has succeeded, so deinit never runs on an uninitialised
// library.
ClapModule::~ClapModule() {
  if (entry) entry->deinit();
}

std::shared_ptr<ClapModule> ClapModule::load(const std::string& path, std::string& error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = path + " is not a bundle (a CLAP plug-in on Linux is a .clap shared library)";
    return nullptr;
  }
  std::string cut;
  if (!sharedObjectIsWhole(path, cut)) {
    error = "Linux could not load " + path + ": " + cut;
    return nullptr;
  }
  // Kept loaded for the life of the process.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlerror may return null, and appending a null char pointer to a string is undefined, hence the
  // fallback text.
  if (!library) {
    const char* reason = dlerror();
    error = "Linux could not load " + path + ": " + (reason ? reason : "unknown error");
    return nullptr;
  }
  auto entry = static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry"));
  if (!entry) {
    error = path + " has no clap_entry: it is not a CLAP plug-in";
    return nullptr;
  }
  if (entry->clap_version.major == 0) {
    error = path + " is built for CLAP " + std::to_string(entry->clap_version.major) + "." +
            std::to_string(entry->clap_version.minor) + ", which this host cannot load";
    return nullptr;
  }
  // All three pointers are checked before init, because the destructor calls deinit without
  // testing it.
  if (!entry->init || !entry->deinit || !entry->get_factory) {
    error = path + " has an incomplete clap_entry";
    return nullptr;
  }
  if (!entry->init(path.c_str())) {
    error = "the plug-in's clap_entry.init failed";
    return nullptr;
  }
  auto module = std::make_shared<ClapModule>();
  module->path = path;
  module->entry = entry;
  auto factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (!factory || !factory->get_plugin_count || !factory->get_plugin_descriptor || !factory->create_plugin) {
    error = path + " has no CLAP plug-in factory";
    return nullptr;  // dropping the module runs deinit
  }
  module->factory = factory;
  return module;
}

PluginDescription describeClapDescriptor(const clap_plugin_descriptor_t& descriptor) {
  PluginDescription d;
  d.format = "CLAP";
  d.uid = descriptor.id ? descriptor.id : "";
  // A missing or empty name falls back to the id, which may itself be empty.
  d.name = descriptor.name && *descriptor.name ? descriptor.name : d.uid;
  d.vendor = descriptor.vendor ? descriptor.vendor : "";
  d.version = descriptor.version ? descriptor.version : "";
  bool instrument = false, effect = false, midi = false;
  for (const char* const* feature = descriptor.features; feature && *feature; ++feature) {
    const std::string name = *feature;
    if (!d.category.empty()) d.category += ",";
    d.category += name;
    if (name == "ara:supported" || name == "ara:required") d.ara = true;
    instrument |= name == "instrument";
    effect |= name == "audio-effect" || name == "analyzer";
    midi |= name == "note-effect" || name == "note-detector";
  }
  // Instrument outranks effect, and effect outranks midi: features "note-effect" and
  // "audio-effect" together give "effect".
  d.kind = instrument ? "instrument" : effect ? "effect" : midi ? "midi" : "unknown";
  return d;
}

}  // namespace zent::host
