#include "engine/foundations/audio/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "engine/foundations/audio/file_paths.h"

namespace zent::engine {

namespace {

// A plain descriptor where the folder may be read (it can then be synced),
// else one that only names it.
int openFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

OutputTarget::~OutputTarget() { release(); }

OutputTarget::OutputTarget(OutputTarget&& other) noexcept { *this = std::move(other); }

OutputTarget& OutputTarget::operator=(OutputTarget&& other) noexcept {
  if (this == &other) return *this;
  release();
  path_ = std::move(other.path_);
  name_ = std::move(other.name_);
  folder_ = std::exchange(other.folder_, -1);
  cause_ = other.cause_;
  kind_ = other.kind_;
  device_ = other.device_;
  inode_ = other.inode_;
  return *this;
}

void OutputTarget::release() {
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

void OutputTarget::resolve(const std::string& path) {
  release();
  path_ = path;
  cause_ = 0;
  kind_ = Kind::kNothing;
  device_ = 0;
  inode_ = 0;
  std::string folder = folderOf(path);
  name_ = nameOf(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (S_ISDIR(st.st_mode)) {
      kind_ = Kind::kFolder;
      cause_ = EISDIR;
      return;
    }
    kind_ = S_ISREG(st.st_mode) ? Kind::kRegular : Kind::kInPlace;
    // A link is followed to the file it names; a path the system cannot
    // spell out (a descriptor's pipe) stays as given.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      folder = folderOf(real);
      name_ = nameOf(real);
      std::free(real);
    }
  }
  folder_ = openFolder(folder);
  if (folder_ < 0) cause_ = errno;
}

bool OutputTarget::sameFileAs(const std::string& other) const {
  struct stat st {};
  const bool otherExists = ::stat(other.c_str(), &st) == 0;
  if (existed()) return otherExists && isTheResolvedFile(st.st_dev, st.st_ino);
  if (otherExists || folder_ < 0) return false;
  // Neither exists: the same name in the same folder.
  const OutputTarget that(other);
  struct stat mine {};
  struct stat theirs {};
  return that.folder_ >= 0 && that.name_ == name_ && ::fstat(folder_, &mine) == 0 &&
         ::fstat(that.folder_, &theirs) == 0 && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void OutputTarget::syncFolder() const {
  if (folder_ < 0) return;
  if (::fsync(folder_) == 0 || errno != EBADF) return;
  // A descriptor that only names the folder: sync it through a plain one.
  const int plain = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (plain < 0) return;
  ::fsync(plain);
  ::close(plain);
}

}  // namespace zent::engine
