#include "engine/external/render_inserts.h"

namespace zent::engine {

bool reportRenderInserts(RenderInserts&, std::string&) { return true; }

}  // namespace zent::engine
