// Finding and opening LAME beside the executable.
#include "engine/delivery/lame_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace zent::engine {

const char* const kLameFileName = "libmp3lame.so.0";

namespace {

// The running executable's folder with a final separator; empty when unknown.
std::string executableFolder() {
  std::error_code ec;
  // On Linux this link points to the running binary, whatever the working directory is.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  std::filesystem::path resolved = std::filesystem::weakly_canonical(exe, ec);
  // If the path cannot be resolved, the link's own target is used as it stands.
  if (ec) resolved = exe;
  std::string folder = resolved.parent_path().string();
  if (folder.empty()) return {};
  if (folder.back() != '/') folder += '/';
  return folder;
}

// Function is deduced from the member passed in, so the address is cast to that member's type. A
// missing symbol stores null and returns false.
template <typename Function>
bool lookUp(void* handle, const char* name, Function& function) {
  void* address = ::dlsym(handle, name);
  function = reinterpret_cast<Function>(address);
  return address != nullptr;
}

LameLibrary loadOnce() {
  LameLibrary library;
  const std::string folder = executableFolder();
  if (folder.empty()) {
    library.reason = "Doru Vivido cannot tell where it is installed, so it cannot find LAME";
    return library;
  }
  loadLameFrom(folder, library);
  return library;
}

}  // namespace

// Starts from an empty library, so nothing from an earlier load survives; afterwards either loaded
// is true or reason says why not.
void loadLameFrom(const std::string& folder, LameLibrary& library) {
  library = LameLibrary();
  const std::string name = kLameFileName;
  // The full path keeps dlopen from searching the system's library folders. RTLD_NOW makes
  // unresolved symbols fail here rather than in the middle of an encode, and RTLD_LOCAL keeps
  // LAME's names out of later symbol lookups.
  void* handle = ::dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    library.reason = "LAME's library (" + name + ") is not beside Doru Vivido or could not be opened";
    return;
  }
  LameLibrary& l = library;
  // The chain stops at the first missing name, so a failed load may have filled only some of the
  // pointers.
  const bool all = lookUp(handle, "lame_init", l.init) && lookUp(handle, "lame_set_num_channels", l.setNumChannels) &&
                   lookUp(handle, "lame_set_in_samplerate", l.setInSamplerate) &&
                   lookUp(handle, "lame_set_out_samplerate", l.setOutSamplerate) &&
                   lookUp(handle, "lame_set_mode", l.setMode) && lookUp(handle, "lame_set_quality", l.setQuality) &&
                   lookUp(handle, "lame_set_brate", l.setBrate) && lookUp(handle, "lame_set_VBR", l.setVbr) &&
                   lookUp(handle, "lame_set_VBR_q", l.setVbrQ) &&
                   lookUp(handle, "lame_set_bWriteVbrTag", l.setWriteVbrTag) &&
                   lookUp(handle, "lame_set_write_id3tag_automatic", l.setWriteId3tagAutomatic) &&
                   lookUp(handle, "lame_init_params", l.initParams) &&
                   lookUp(handle, "lame_encode_buffer_ieee_double", l.encodeBufferIeeeDouble) &&
                   lookUp(handle, "lame_encode_flush", l.encodeFlush) &&
                   lookUp(handle, "lame_get_lametag_frame", l.getLametagFrame) &&
                   lookUp(handle, "lame_get_encoder_delay", l.getEncoderDelay) && lookUp(handle, "lame_close", l.close);
  if (!all) {
    ::dlclose(handle);
    // The pointers already found lead into the library just closed, so the whole struct is reset
    // before the reason is set.
    library = LameLibrary();
    library.reason = "the library beside Doru Vivido (" + name + ") is not LAME 3.100 or later";
    return;
  }
  // The handle is not stored and the library not closed after success, so the pointers stay valid
  // while the process runs.
  library.loaded = true;
}

const LameLibrary& lameLibrary() {
  // Loading happens on the first call, and C++ makes concurrent first callers wait for it; a
  // failure is not retried.
  static const LameLibrary library = loadOnce();
  return library;
}

bool lameAvailable(std::string& reason) {
  const LameLibrary& library = lameLibrary();
  reason = library.reason;
  return library.loaded;
}

}  // namespace zent::engine
