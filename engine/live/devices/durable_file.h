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

#include "engine/foundations/audio/output_target.h"

namespace zent::engine::live {

// Creates path (0666 before the mask, close-on-exec), failing when it
// exists: "That file already exists.", "The disk is full.", "The file name
// is too long for the file system (at most <n> bytes).", "The file's path is
// too long for the file system (at most <n> bytes)." or "The disk could not
// be written (<the system's cause>).", as every write below words any error
// but a full disk ("The disk could not be written (file too large).").
bool createExclusive(const std::string& path, int& fd, std::string& error);
// The same for `name` in a folder held open (`path`, the file's whole path,
// is what the messages describe), so that every file of a take lands in the
// folder that was made for it.
bool createExclusiveAt(int folder, const std::string& name, const std::string& path, int& fd, std::string& error);
// pwrite until every byte is written (short writes continue, EINTR
// retried); a write of 0 bytes is a full disk.
bool writeAt(int fd, const void* data, size_t length, uint64_t offset, std::string& error);
// 1 synced; 0 the file system offers no durable sync (no message); -1 failed.
int syncFile(int fd, std::string& error);
bool truncateFile(int fd, uint64_t length);
void closeFile(int& fd);
void syncDirectory(const std::string& path);
void removeFile(const std::string& path);
// A folder held open (read-only, close-on-exec), -1 when it cannot be
// opened; syncFolder and removeFileAt work through it, errors ignored.
int openFolder(const std::string& path);
void syncFolder(int folder);
void removeFileAt(int folder, const std::string& name);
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
// The same at a place resolved earlier (output_target.h), in its held
// folder, which is not made again ("The folder <folder> could not be made."
// when it could not be opened); what was placed at the name since is
// replaced, not followed.
bool writeFileReplacing(const OutputTarget& target, const std::string& bytes, std::string& error);

// The call syncFile makes (fsync by default); tests substitute one that
// fails with a chosen errno. Returns the previous call.
using FileSyncCall = int (*)(int fd);
FileSyncCall setFileSyncCall(FileSyncCall call);

}  // namespace zent::engine::live
