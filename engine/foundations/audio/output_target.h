// Where an output lands, fixed once: the folder that will hold the file,
// held open, and the file's name in that folder.
//
// A command resolves each output where it checks it (against the files it
// reads), so that what it writes after a long run is what it checked: the
// writer (replacing_file.h) creates the file in the held folder and renames
// it there by name. A file, link or folder placed at the path later is
// replaced, or bypassed, never followed.
//
// Resolving follows the path as it stands: a symbolic link to an existing
// file names that file (its folder and name), links among the folders are
// followed, and a name that does not exist yet (a dangling link included)
// stays the path's own last part. A path that names a folder, or whose
// folder cannot be opened (it is missing, the path is too long), keeps the
// system's cause, which the writer reports when it opens: "cannot open
// <path> to write: <cause>".
//
// One owner; moving hands the folder over. Any thread, one at a time.
#pragma once

#include <sys/types.h>

#include <string>

namespace zent::engine {

class OutputTarget {
 public:
  OutputTarget() = default;
  explicit OutputTarget(const std::string& path) { resolve(path); }
  ~OutputTarget();
  OutputTarget(OutputTarget&& other) noexcept;
  OutputTarget& operator=(OutputTarget&& other) noexcept;
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  void resolve(const std::string& path);

  // The path as given, for the sentences.
  const std::string& path() const { return path_; }
  // The held folder's descriptor; -1 when it could not be opened or the
  // path names a folder (cause() says why).
  int folder() const { return folder_; }
  // The file's name in the folder.
  const std::string& name() const { return name_; }
  int cause() const { return cause_; }

  // What stood at the path when it was resolved: nothing, a regular file, a
  // device or pipe (written in place), or a folder.
  bool existed() const { return kind_ != Kind::kNothing; }
  bool regular() const { return kind_ == Kind::kRegular; }
  bool inPlace() const { return kind_ == Kind::kInPlace; }

  // Whether `other` names the file this output replaces (by device and
  // inode), or, when nothing stood at the output, the same name in the same
  // folder.
  bool sameFileAs(const std::string& other) const;
  // Whether a file with these facts is the one that stood at the path.
  bool isTheResolvedFile(dev_t device, ino_t inode) const { return existed() && device == device_ && inode == inode_; }
  // Makes the folder's entries durable (errors ignored).
  void syncFolder() const;

 private:
  enum class Kind { kNothing, kRegular, kInPlace, kFolder };
  void release();

  std::string path_;
  std::string name_;
  int folder_ = -1;
  int cause_ = 0;
  Kind kind_ = Kind::kNothing;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace zent::engine
