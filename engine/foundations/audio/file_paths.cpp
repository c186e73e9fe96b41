#include "engine/foundations/audio/file_paths.h"

#include <sys/stat.h>

#include <cstdlib>

namespace zent::engine {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The absolute path of an existing file or folder, links resolved; empty
// when it cannot be resolved.
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

// A path with its folder resolved, for files that do not exist yet.
std::string canonical(const std::string& path) {
  const std::string whole = resolved(path);
  if (!whole.empty()) return whole;
  const std::string folder = resolved(folderOf(path));
  return (folder.empty() ? folderOf(path) : folder) + "/" + nameOf(path);
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return canonical(a) == canonical(b);
}

}  // namespace zent::engine
