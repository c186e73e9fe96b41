// Files of the system's temporary folder that live only while a check runs.
//
// createTempFile draws the name prefix + process id + "-" + n + extension,
// n from one process-wide atomic counter starting at 0, and makes the file
// exclusively (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode 0600): a file
// or a symbolic link already at that name is never opened, followed or
// changed; the next number is drawn instead, at most 1000 times. The bytes
// are written and the file closed.
//
// TempFile holds such a path and removes the file when it goes out of
// scope (errors ignored). The file is listed from its making to its removal,
// so a stop by signal removes it too (shared/cleanup/removal_list.h). Any
// thread; the counter and that list are the only shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zent::engine {

enum class TempFileResult : int32_t {
  kWritten = 0,     // the file holds the bytes
  kNoFolder = 1,    // the system names no usable temporary folder
  kNotWritten = 2,  // no free name in 1000 draws, or the write or close failed
};

// `path` is set once a file was made under a drawn name (also when writing
// it then fails, so a holder removes it); a name that was taken by someone
// else is never set. For kNotWritten, `cause` (when given) receives the
// system's error number (ENOSPC for a full folder; 0 when no name was free).
TempFileResult createTempFile(const std::string& prefix, const std::string& extension, const uint8_t* data, size_t size,
                              std::string& path, int* cause = nullptr);

class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::string path;
};

}  // namespace zent::engine
