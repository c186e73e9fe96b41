// A file written in pieces away from its final path and put there only once
// it is complete, so a failed or partial write (a full disk, a file size
// limit, an output that is also the input) never damages or replaces what
// was there, and a killed process leaves nothing behind. The output's place
// is an OutputTarget (output_target.h), resolved when the command checked
// it: a symbolic link that stood there then was followed to the file it
// names, which is replaced; whatever is placed at the name later is
// replaced by name, never followed. A replaced file keeps its permissions;
// the device or pipe (such as /dev/null) that stood at the path is written
// in place.
//
// The bytes go to an unnamed file in the held folder (O_TMPFILE); on commit
// it is linked there under a short hidden name ".zent-<pid>-<n>.tmp" and
// renamed over the final name in the same folder (renameat), so any legal
// file name can be written. Where the file system has no unnamed files, the
// bytes go to that short name from the start.
//
// Failure sentences: "cannot open <path> to write: <cause>" (the file
// cannot be made, the path is a directory, its folder could not be opened
// or is gone) and "cannot write <path>: <cause>" (a write, the sync, the
// close or the rename failed); the cause is the system's, such as "no such
// file or directory", "no space left on device" or "file too large". After
// any failure no temporary is left. Belongs to one thread; the destructor
// discards an unfinished file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundations/audio/output_target.h"

namespace zent::engine {

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Opens the output at its resolved place; the target may go before the
  // file does (its folder is held here too).
  bool open(const OutputTarget& target, std::string& error);
  // Resolves the path now, then opens it.
  bool open(const std::string& path, std::string& error);
  // Appends bytes; once a write has failed every later call returns false.
  bool write(const uint8_t* data, size_t size);
  // Writes `size` bytes at `offset`, over or past what was written; a
  // failure counts as a failed write. Not for a device or pipe written in
  // place (nor are readAt and truncate).
  bool writeAt(uint64_t offset, const uint8_t* data, size_t size);
  // Reads back `size` bytes at `offset` of what was written; false when they
  // cannot be read (the file is then failed too).
  bool readAt(uint64_t offset, uint8_t* data, size_t size);
  // Cuts the file to `size` bytes; a failure counts as a failed write.
  bool truncate(uint64_t size);
  // True when the path is a device or pipe written in place.
  bool inPlace() const { return inPlace_; }
  // Closes and puts the file in place; false with "cannot write <path>: ..."
  // when any write failed or the close, link or rename fails. With
  // `expected`, the file is first synced to disk and read back, and must hold
  // exactly those bytes ("the file written to <path> did not read back as
  // written").
  bool commit(std::string& error, const std::vector<uint8_t>* expected = nullptr);
  // The errno of the first failure, the open's included (0 when none, or
  // for a read-back that did not match).
  int failureCause() const { return cause_; }

 private:
  void discard();
  void fail();  // keeps the first cause
  bool transferAt(bool writing, uint64_t offset, uint8_t* data, size_t size);  // pwrite or pread, whole

  bool refuse(int cause, std::string& error);  // the open's sentence
  // The temporary's name in the list a stop by signal removes
  // (shared/cleanup/removal_list.h): a path through the held folder, so it
  // is the file made there wherever the folder has gone since.
  std::string listedName() const;

  std::string path_;       // as given, for the sentences
  std::string name_;       // the final name in the folder
  std::string temporary_;  // the short name in the folder while it exists on disk
  int folder_ = -1;        // the held folder, our own descriptor
  int fd_ = -1;
  bool inPlace_ = false;   // a device or pipe
  bool failed_ = false;
  int cause_ = 0;          // errno of the first failure
};

}  // namespace zent::engine
