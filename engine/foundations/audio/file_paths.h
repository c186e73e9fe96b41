// Facts about file paths that the commands check before they write.
//
// Two spellings of one file ("a.wav", "./a.wav", "dir/../a.wav", a symbolic
// or hard link) are the same file: paths are compared by the file they name
// (device and inode when both exist, else the resolved folder and name).
// Pure apart from looking at the file system; any thread.
#pragma once

#include <string>

namespace zent::engine {

// The text before the last "/" ("." when there is none, "/" for a file at
// the root) and the text after it.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// True when both paths name the same file (existing or not).
bool sameFile(const std::string& a, const std::string& b);

// A path that can be handed to the system: not empty and without a NUL byte,
// which would cut the name short where the file is opened.
inline bool isUsablePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

}  // namespace zent::engine
