// One loaded .clap file: its entry and plug-in factory. Shared by the call
// that loaded it and every instance made from it; the entry's deinit runs
// when the last holder lets go. The shared object itself is never unloaded.
#pragma once

#include <memory>
#include <string>

#include "host/formats/clap/clap_abi.h"
#include "host/formats/format.h"

namespace zent::host {

struct ClapModule {
  std::string path;
  const clap_plugin_entry_t* entry = nullptr;
  const clap_plugin_factory_t* factory = nullptr;

  ~ClapModule();
  static std::shared_ptr<ClapModule> load(const std::string& path, std::string& error);
};

// A description from the descriptor alone: no ports, no editor.
PluginDescription describeClapDescriptor(const clap_plugin_descriptor_t& descriptor);

std::unique_ptr<Format> makeClapFormat();

}  // namespace zent::host
