// A file written in pieces away from its final path and put there only once
// it is complete, so a failed or partial write (a full disk, a file size
// limit, an output that is also the input) never damages or replaces what
// was there, and a killed process leaves nothing behind. A symbolic link is
// followed and the file it names is replaced; a replaced file keeps its
// permissions; a device or pipe (such as /dev/null) is written in place.
//
// The bytes go to an unnamed file in the target's folder (O_TMPFILE); on
// commit it is linked under a short hidden name ".zent-<pid>-<n>.tmp" in
// that folder and renamed over the target, so any legal file name can be
// written. Where the file system has no unnamed files, the bytes go to that
// short name from the start.
//
// Failure sentences: "cannot open <path> to write" (the file cannot be made,
// or the path is a directory) and "cannot write <path>: <cause>" (a write,
// the sync, the close or the rename failed; the cause is the system's, such
// as "no space left on device" or "file too large"). After any failure no
// temporary is left. Belongs to one thread; the destructor discards an
// unfinished file.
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

  std::string path_;       // as given, for the sentences
  std::string target_;     // the file that is replaced
  std::string folder_;     // the target's folder
  std::string temporary_;  // the short name while it exists on disk
  int fd_ = -1;
  bool inPlace_ = false;   // a device or pipe
  bool failed_ = false;
  int cause_ = 0;          // errno of the first failure
};

}  // namespace zent::engine
