// Durable file output for take files and the take journal: exclusive
// create, positioned writes, syncs, truncation, folders and free space, and
// replacing a file whole. Failures are whole sentences for the user ("The
// disk is full."); callers put a file's name and ": " in front.
//
// No state but the sync call tests may substitute. Each descriptor is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zent::engine::live {

// Creates path (0666 before the mask, close-on-exec), failing when it
// exists: "That file already exists.", "The disk is full.", "The file name
// is too long for the file system (at most <n> bytes).", "The file's path is
// too long for the file system (at most <n> bytes)." or "The disk could not
// be written.".
bool createExclusive(const std::string& path, int& fd, std::string& error);
// pwrite until every byte is written (short writes continue, EINTR
// retried); a write of 0 bytes is a full disk.
bool writeAt(int fd, const void* data, size_t length, uint64_t offset, std::string& error);
// 1 synced; 0 the file system offers no durable sync (no message); -1 failed.
int syncFile(int fd, std::string& error);
bool truncateFile(int fd, uint64_t length);
void closeFile(int& fd);
void syncDirectory(const std::string& path);
void removeFile(const std::string& path);
// The folder and its missing parents; true when it exists afterwards, else
// "The folder <path> could not be made.".
bool makeDirectories(const std::string& path, std::string& error);
// Bytes available to an unprivileged user on path's volume; -1 unknown.
int64_t freeBytes(const std::string& path);
// The text before the last '/' or '\'; "." without one.
std::string parentDirectory(const std::string& path);
// Replaces path with bytes so a reader sees the old or the new file whole:
// folders made first, the bytes synced under a hidden temporary name in the
// same folder, renamed over path, the folder synced. Messages: the
// folder's, createExclusive's, "The disk is full.", "The disk could not be
// written." or "The file <path> could not be replaced.".
bool writeFileReplacing(const std::string& path, const std::string& bytes, std::string& error);

// The call syncFile makes (fsync by default); tests substitute one that
// fails with a chosen errno. Returns the previous call.
using FileSyncCall = int (*)(int fd);
FileSyncCall setFileSyncCall(FileSyncCall call);

}  // namespace zent::engine::live
