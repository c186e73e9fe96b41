#include "host/formats/clap/clap_module.h"
#include "host/formats/format.h"

namespace zent::host {

std::vector<std::unique_ptr<Format>> makeFormats() {
  std::vector<std::unique_ptr<Format>> formats;
  formats.push_back(makeClapFormat());
  return formats;
}

}  // namespace zent::host
