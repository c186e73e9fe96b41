// How the test editors (CLAP "zent.test.editor", "Zent Test Editor.vst3")
// behave, read from a text of space-separated words, by default the
// environment's ZENT_TEST_EDITOR:
//   size W H     the editor's size (320 x 240)
//   later W H    the size a VST3 view reports once attached (as size)
//   resizable    the user may resize it; sizes snap down to the grid
//   grid N       the grid accepted sizes snap to (10)
//   empty        a VST3 view's size constraint answers an empty rectangle
//   type T       the only window kind the editor takes (CLAP "x11", VST3
//                "X11EmbedWindowID")
//   refuse-create, refuse-parent   CLAP create / set_parent fail
//   refuse-attach                  a VST3 view's attached fails
//   popup        the plug-in shows a window of its own while it loads
//   x-error      the CLAP editor makes an X request that fails as it goes
//                into the host's window
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace zent::testplugin {

struct EditorConfig {
  uint32_t width = 320, height = 240;
  uint32_t laterWidth = 0, laterHeight = 0;
  bool hasLater = false;
  bool resizable = false;
  uint32_t grid = 10;
  bool emptyConstraint = false;
  std::string type;
  bool refuseCreate = false, refuseParent = false, refuseAttach = false;
  bool popup = false;
  bool xError = false;

  // The accepted size for a wanted one: down to the grid, at least one step.
  uint32_t snap(uint32_t value) const {
    const uint32_t step = grid ? grid : 1;
    return value < step ? step : value / step * step;
  }

  static EditorConfig parse(const std::string& text, const char* defaultType) {
    EditorConfig config;
    config.type = defaultType;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      if (word == "size") words >> config.width >> config.height;
      if (word == "later") {
        words >> config.laterWidth >> config.laterHeight;
        config.hasLater = true;
      }
      if (word == "grid") words >> config.grid;
      if (word == "type") words >> config.type;
      config.resizable |= word == "resizable";
      config.emptyConstraint |= word == "empty";
      config.refuseCreate |= word == "refuse-create";
      config.refuseParent |= word == "refuse-parent";
      config.refuseAttach |= word == "refuse-attach";
      config.popup |= word == "popup";
      config.xError |= word == "x-error";
    }
    return config;
  }

  static std::string fromEnvironment() {
    const char* text = std::getenv("ZENT_TEST_EDITOR");
    return text ? text : "";
  }
};

}  // namespace zent::testplugin
