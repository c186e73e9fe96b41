/*
 * Builds a new set of format objects on every call; the caller owns them, and the greeting lists
 * them in this order.
 */
#include "host/session/format_list.h"

#include "host/formats/au/au_format.h"
#include "host/formats/clap/clap_module.h"
#include "host/formats/vst3/vst3_module.h"

namespace zent::host {

std::vector<std::unique_ptr<Format>> makeFormats() {
  std::vector<std::unique_ptr<Format>> formats;
  formats.push_back(makeClapFormat());
  formats.push_back(vst3::makeVst3Format());
  formats.push_back(au::makeAuFormat());
  return formats;
}

}  // namespace zent::host
