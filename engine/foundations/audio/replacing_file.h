// A file written in pieces under a temporary name beside its final path and
// renamed over that path only once it is complete, so a failed or partial
// write (a full disk, an output that is also the input) never damages or
// replaces what was there. A symbolic link is followed and the file it names
// is replaced; a replaced file keeps its permissions; a device or pipe (such
// as /dev/null) is written in place.
//
// The temporary is named "<file>.<pid>-<n>.tmp". Failure sentences: "cannot
// open <path> to write" (the temporary cannot be made, or the path is a
// directory) and "cannot write <path>" (a write, the sync, the close or the
// rename failed). After any failure the temporary is gone. Belongs to one
// thread; the destructor discards an unfinished file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine {

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool open(const std::string& path, std::string& error);
  // Appends bytes; once a write has failed every later call returns false.
  bool write(const uint8_t* data, size_t size);
  // Closes and renames into place; false with "cannot write <path>" when any
  // write failed or the close or rename fails. With `expected`, the file is
  // first synced to disk and read back, and must hold exactly those bytes
  // ("the file written to <path> did not read back as written").
  bool commit(std::string& error, const std::vector<uint8_t>* expected = nullptr);

 private:
  void discard();

  std::string path_;       // as given, for the sentences
  std::string target_;     // the file that is replaced
  std::string temporary_;  // empty when writing in place
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace zent::engine
