/*
 * Wraps the system's file calls and turns their error numbers into sentences for the user. The
 * small helpers work on a descriptor or a held folder and are called in the order create, write,
 * sync, close. Replacing a whole file goes through ReplacingFile instead, with the folder made
 * before and synced after. The only shared state is the sync call, which is atomic so it can be
 * swapped while another thread syncs.
 */
#include "engine/live/devices/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/foundations/audio/replacing_file.h"
#include "shared/audio/error_cause.h"

namespace zent::engine::live {

namespace {

std::atomic<FileSyncCall> syncCall{::fsync};

// Any other error names the system's cause: "The disk could not be written
// (file too large)." under a file size limit.
std::string writeMessage(int error) {
  // A used-up quota is reported as a full disk, since to the user it comes to the same.
  if (error == ENOSPC || error == EDQUOT) return "The disk is full.";
  return error != 0 ? "The disk could not be written (" + errorCause(error) + ")." : "The disk could not be written.";
}

// A path the system refused as too long: its file name, or else the whole
// path, with the file system's limit.
std::string tooLongMessage(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  // A path without a slash lies in the current folder, and one whose only slash is the first lies
  // in the root.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 when it fails or knows no limit; the system's constant then stands in.
  const long most = nameMax > 0 ? nameMax : NAME_MAX;
  if (name > static_cast<size_t>(most)) {
    return "The file name is too long for the file system (at most " + std::to_string(most) + " bytes).";
  }
  const long pathMax = ::pathconf(folder.c_str(), _PC_PATH_MAX);
  // The path limit counts the closing null byte, so a limit of 4096 is told to the user as 4095.
  return "The file's path is too long for the file system (at most " +
         std::to_string((pathMax > 0 ? pathMax : PATH_MAX) - 1) + " bytes).";
}

bool isDirectory(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

}  // namespace

// Null puts fsync back, so the stored call can always be made.
FileSyncCall setFileSyncCall(FileSyncCall call) { return syncCall.exchange(call ? call : ::fsync); }

bool createExclusive(const std::string& path, int& fd, std::string& error) {
  return createExclusiveAt(AT_FDCWD, path, path, fd, error);
}

bool createExclusiveAt(int folder, const std::string& name, const std::string& path, int& fd, std::string& error) {
  do {
    // O_CREAT with O_EXCL makes the test and the creation one step, so two callers cannot both get
    // the same new file.
    fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return true;
  // Kept at once, because building the messages makes calls that may change errno.
  const int cause = errno;
  if (cause == EEXIST) {
    error = "That file already exists.";
  } else {
    error = cause == ENAMETOOLONG ? tooLongMessage(path) : writeMessage(cause);
  }
  return false;
}

bool writeAt(int fd, const void* data, size_t length, uint64_t offset, std::string& error) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so the cause is supplied here instead of reading a stale one.
      error = writeMessage(n == 0 ? ENOSPC : errno);
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

int syncFile(int fd, std::string& error) {
  int result;
  do {
    result = syncCall.load(std::memory_order_acquire)(fd);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return 1;
  const int cause = errno;
  // These mean that the descriptor or file system cannot sync, not that data was lost, so error is
  // left untouched and the caller decides.
  if (cause == ENOTSUP || cause == EOPNOTSUPP || cause == ENOSYS || cause == EINVAL) return 0;
  error = writeMessage(cause);
  return -1;
}

bool truncateFile(int fd, uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)) == 0; }

void closeFile(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marking the descriptor closed makes a second call harmless; without it, that call could close
  // an unrelated file given the same number.
  fd = -1;
}

void syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

int openFolder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

void syncFolder(int folder) {
  // Syncing the folder itself is what makes new names and renames in it last.
  if (folder >= 0) ::fsync(folder);
}

void removeFileAt(int folder, const std::string& name) {
  if (folder >= 0) ::unlinkat(folder, name.c_str(), 0);
}

bool makeDirectories(const std::string& path, std::string& error) {
  // For "/a/b" this makes "/a" and then "/a/b"; starting at 1 skips the empty name before the
  // first slash. Results of mkdir are ignored because a folder that exists also fails there; the
  // check after the loop decides.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0777);
  }
  if (isDirectory(path)) return true;
  error = "The folder " + path + " could not be made.";
  return false;
}

int64_t freeBytes(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return -1;
  // The product is taken in 128 bits, since blocks times block size could overflow 64, and is then
  // capped at the largest int64_t. -1 thus stays free to mean unknown.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(s.f_bavail) * s.f_frsize;
  const auto most = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(bytes > most ? most : bytes);
}

std::string parentDirectory(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? "." : path.substr(0, at);
}

bool writeFileReplacing(const std::string& path, const std::string& bytes, std::string& error) {
  // The folders must exist before OutputTarget is built from the path, as the target holds its
  // folder open.
  if (!makeDirectories(parentDirectory(path), error)) return false;
  return writeFileReplacing(OutputTarget(path), bytes, error);
}

bool writeFileReplacing(const OutputTarget& target, const std::string& bytes, std::string& error) {
  const std::string& path = target.path();
  // A name that is a folder or is too long is not the folder's fault, so these two causes go on to
  // the open below, which words them.
  if (target.folder() < 0 && target.cause() != EISDIR && target.cause() != ENAMETOOLONG) {
    error = "The folder " + parentDirectory(path) + " could not be made.";
    return false;
  }
  ReplacingFile file;
  std::string ignored;
  if (!file.open(target, ignored)) {
    const int cause = file.failureCause();
    error = cause == ENAMETOOLONG ? tooLongMessage(path) : writeMessage(cause);
    return false;
  }
  // One copy serves as both the data to write and the data commit compares with what it reads
  // back.
  const std::vector<uint8_t> expected(bytes.begin(), bytes.end());
  if (!file.write(expected.data(), expected.size())) {
    error = writeMessage(file.failureCause());
    return false;
  }
  // The commit syncs the file and reads it back before the rename.
  if (!file.commit(ignored, &expected)) {
    const int cause = file.failureCause();
    error = cause == ENOSPC || cause == EDQUOT ? "The disk is full." : "The file " + path + " could not be replaced.";
    return false;
  }
  // Comes after the rename inside commit, so that the new name is what gets synced.
  target.syncFolder();
  return true;
}

}  // namespace zent::engine::live
