// The take journal: a small JSON file beside the project that describes
// the current take well enough to recover it after a crash, rewritten whole
// through a durable replace whenever something in it changes.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "engine/live/devices/durable_file.h"
#include "engine/live/devices/recorder.h"
#include "shared/json/json.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

namespace {

// Builds the take journal's JSON from the recorder's command and take state, writes it, and sets
// aside a journal left by an unfinished take of the same session. The two halves depend on each
// other: the "state" that journalText gives the files is what describesUnfinishedTake later looks
// for. keepCrashedJournal has to run before the first writeJournalNow of a take, because that
// write replaces what is on disk.
std::string number(double x) { return jsonShortNumber(x); }
// A frame not yet known is held as a negative number, so the journal written before the first
// block says "first":null.
std::string frameOrNull(int64_t frame) { return frame < 0 ? "null" : number(static_cast<double>(frame)); }

// Whether a journal on disk describes a take that was never finished (an
// unreadable one counts as such: it may be the only record of a take).
bool describesUnfinishedTake(const std::string& text, std::string& startedAt) {
  JsonValue root;
  std::string error;
  // startedAt keeps the caller's value on this path.
  if (!parseJson(text.data(), text.size(), root, error) || root.kind != JsonValue::Object) return true;
  const JsonValue* started = jsonMember(root, "startedAt");
  // Read before the file list is judged, so a journal with a damaged list still gives its start
  // time to the recovered name.
  if (started && started->kind == JsonValue::Number) startedAt = number(started->number);
  const JsonValue* files = jsonMember(root, "files");
  if (!files || files->kind != JsonValue::Array) return true;
  for (const JsonValue& file : files->items) {
    const JsonValue* state = jsonMember(file, "state");
    // One file that is not finished is enough; an empty list falls through and counts as finished.
    if (!state || state->kind != JsonValue::String || state->text != "finished") return true;
  }
  return false;
}

}  // namespace

// The text is rebuilt from the fields on each call, so one successful write covers every change
// made since the last one.
std::string Recorder::journalText() const {
  const double rate = options.rate;
  std::string t = "{\"format\":\"zent-take-journal\",\"version\":1,\"session\":" + jsonQuoteShort(command.session) +
                  ",\"startedAt\":" + number(static_cast<double>(command.startedAt)) +
                  ",\"rate\":" + std::to_string(options.rate) + ",\"bits\":" + std::to_string(command.bits) +
                  ",\"latency\":" + number(latencySeconds) + ",\"window\":{\"from\":" + number(command.windowFrom) +
                  ",\"to\":" + number(command.windowTo) + "},\"loop\":" + (command.loop ? "true" : "false") +
                  ",\"captureFrom\":" + frameOrNull(commandFrame) + ",\"first\":" + frameOrNull(takeFirstFrame) +
                  ",\"passes\":[";
  for (size_t i = 0; i < takePasses.size(); ++i) {
    const CapturePass& p = takePasses[i];
    t += std::string(i ? "," : "") + "{\"id\":" + std::to_string(p.pass) + ",\"time\":" + number(p.time) +
         ",\"pos\":" + number(p.position) + ",\"end\":" + number(p.loopEnd) + "}";
  }
  t += "],\"at\":" + number(command.at) + ",\"timeReference\":" + frameOrNull(timeReference) + ",\"files\":[";
  for (size_t i = 0; i < takeFiles.size(); ++i) {
    const TakeFile& f = *takeFiles[i];
    t += std::string(i ? "," : "") + "{\"id\":" + jsonQuoteShort(f.file.id) +
         ",\"relativePath\":" + jsonQuoteShort(f.relativePath) + ",\"name\":" + jsonQuoteShort(f.file.name) +
         ",\"trackId\":" + jsonQuoteShort(f.file.trackId) + ",\"trackName\":" + jsonQuoteShort(f.file.trackName) +
         ",\"channels\":" + std::to_string(f.file.channels) + ",\"bits\":" + std::to_string(f.file.bits) +
         ",\"role\":" + jsonQuoteShort(f.file.role);
    if (f.file.role == "clean") t += ",\"printed\":" + jsonQuoteShort(f.file.printed);
    // Goes in without quoting, so print has to be JSON text already.
    if (!f.file.print.empty()) t += ",\"print\":" + f.file.print;
    // The state comes from takeFinished, which belongs to the take, so the files of one journal
    // share the same state.
    t += ",\"description\":" + jsonQuoteShort(f.file.description) + ",\"date\":" +
         number(static_cast<double>(f.file.date)) + ",\"state\":" + (takeFinished ? "\"finished\"" : "\"recording\"");
    if (f.unprotected) t += ",\"powerSafe\":false";
    // Left out for a file with a print stage: writeBlock counts its overs on the signal going into
    // the stage, not on what the file holds.
    if (takeFinished && !f.printStage) t += ",\"overs\":" + std::to_string(f.overs);
    t += "}";
  }
  (void)rate;
  return t + "]}";
}

// On false the old dirty state matters: the writer's thread keeps journalDirty set and tries again
// at its next housekeeping.
bool Recorder::writeJournalNow(std::string& error) { return writeFileReplacing(journal, journalText(), error); }

void Recorder::keepCrashedJournal() {
  const int folder = journal.folder();
  if (folder < 0) return;
  // A symbolic link in the journal's place is not followed. Failing to open is the normal case for
  // a new session, which has nothing to keep.
  const int fd = ::openat(folder, journal.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A signal only interrupts the read, so it is repeated. Another error ends the loop, and text
    // cut short does not parse, which counts as unfinished.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  // The name's number when the journal holds no usable startedAt.
  std::string startedAt = "0";
  if (!describesUnfinishedTake(text, startedAt)) return;
  // Session "take-0001" started at 5 becomes take-0001.recovered-5.json, then
  // take-0001.recovered-5-2.json if that name is taken.
  const std::string stem = command.session + ".recovered-" + startedAt;
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
    // RENAME_NOREPLACE checks and renames in one step, so an earlier recovered journal is not
    // overwritten. The folder is synced afterwards to make the new name durable.
    if (::renameat2(folder, journal.name().c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
      journal.syncFolder();
      return;
    }
    // Only a taken name is worth another number; other errors would come back with it.
    if (errno != EEXIST) return;
  }
}

}  // namespace zent::engine::live
