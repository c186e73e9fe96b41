// The recorder's command side: start, take start, stop, stall reports and
// teardown.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/live/devices/durable_file.h"
#include "engine/live/devices/recorder.h"
#include "engine/live/devices/session_lock.h"
#include "engine/live/devices/take_file.h"
#include "engine/registry/registry.h"
#include "shared/json/json_write.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Checks a record command, creates the take's files and journal, and hands the take to the
// writer's thread. start sizes the rings and launches that thread, which then waits for a state
// other than kIdle. openTake fills the take's fields while the state is kIdle, and beginTake
// publishes them with one release store of kArmed. requestStop and reportStall set flags that the
// writer's loop acts on. Teardown joins the writer before it touches the files the two share.
constexpr int kRingMarkers = 4096;
// The writer's file has the same limit for its zero block and the stack buffers in writeBlock, so
// the two have to change together.
constexpr int kMostBlock = 8192;
// 64 MiB, compared with the free bytes before a take opens.
constexpr int64_t kAlmostFullBytes = 64ll << 20;
constexpr double kMostHistorySeconds = 600.0;
constexpr double kMostLatencySeconds = 10.0;

// 8 to 80 ASCII letters, digits and "-".
bool isIdForm(const std::string& text) {
  // The session becomes part of the journal's file name, and this form admits no separator and no
  // dot.
  if (text.size() < 8 || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool isFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 4 keeps the NUL in the set; without it the string would end before that
  // character.
  return name.find_first_of(std::string("/:\\\0", 4)) == std::string::npos;
}

constexpr const char* kIdRule = "is 8 to 80 ASCII letters, digits or hyphens";

// The command's member that breaks its rule, with the rule; empty when the
// session, the bits and the files' count are right.
std::string commandProblem(const RecordCommand& c, int maxFiles) {
  if (!isIdForm(c.session)) return std::string("session ") + kIdRule;
  if (c.bits != 24 && c.bits != 32) return "bits is 24 or 32";
  // A negative maxFiles would turn into a huge unsigned number, so it is raised to 0 first, which
  // refuses any list.
  if (c.files.empty() || c.files.size() > static_cast<size_t>(std::max(maxFiles, 0))) {
    return "files lists 1 to " + std::to_string(std::max(maxFiles, 0)) + " files";
  }
  return {};
}

// The file's member that breaks its rule, with the rule; empty when the
// file can be recorded from `inputs` device inputs.
std::string fileProblem(const RecordFile& f, int inputs) {
  if (!isIdForm(f.id)) return std::string("id ") + kIdRule;
  if (!isFileName(f.name)) return "name is not empty, . or .. and holds no /, \\, : or NUL";
  if (f.trackId.empty()) return "trackId is not empty";
  if (f.role != "take" && f.role != "clean") return "role is take or clean";
  if (f.role == "clean" && !isIdForm(f.printed)) return std::string("printed (the take a clean file belongs to) ") + kIdRule;
  // The rows hold references into f, so the texts are checked without being copied.
  const struct {
    const char* member;
    const std::string& text;
  } texts[] = {{"description", f.description}, {"trackName", f.trackName}, {"name", f.name}, {"trackId", f.trackId}};
  for (const auto& t : texts) {
    if (!isValidUtf8(t.text)) return std::string(t.member) + " is UTF-8 text";
  }
  if (f.channels != 1 && f.channels != 2) return "channels is 1 or 2";
  // Added as 64-bit so that a very large input cannot overflow. With 8 inputs, input 7 and 2
  // channels make 9 and are refused.
  if (f.input < 0 || static_cast<int64_t>(f.input) + f.channels > inputs) {
    return "input is 0 or more and input + channels at most the " + std::to_string(inputs) + " inputs";
  }
  if (!std::isfinite(f.gain)) return "gain is a finite number";
  if (f.bits != 0 && f.bits != 24 && f.bits != 32) return "bits is 24 or 32 (0: the command's)";
  return {};
}

}  // namespace

// The file owns its descriptor, so clearing takeFiles also closes what is still open.
TakeFile::~TakeFile() { closeFile(fd); }

// The writer leaves its loop at its next look at closing. Until the join returns it may be writing
// the same files, so the remaining ones are finished only after it.
Recorder::~Recorder() {
  closing.store(true, std::memory_order_release);
  if (writer.joinable()) writer.join();
  finishOpenFilesAtTeardown();
  closeFile(takeFolder);
}

// Runs on the caller's thread from openTake and reportStall and on the writer's thread during a
// take, with no lock here, so the sink has to accept calls from both.
void Recorder::emit(const std::string& line) const {
  if (options.eventSink) options.eventSink(line);
}

// A negative result means the space is unknown, and the callers then skip their warnings.
int64_t Recorder::freeSpaceNow() const {
  return options.freeSpace ? options.freeSpace(command.project) : freeBytes(command.project);
}

// Sets up everything the writer's thread reads before that thread exists, so the setup needs no
// locking.
bool Recorder::start(const RecorderOptions& wanted, std::string& error) {
  if (writer.joinable()) {
    error = "the recorder is already running";
    return false;
  }
  // Written as a negated comparison so that a NaN ringSeconds is refused too.
  if (wanted.rate < 8000 || wanted.block <= 0 || wanted.block > kMostBlock || wanted.inputs < 0 ||
      !(wanted.ringSeconds > 0)) {
    error = "the recorder needs a rate, a block and its inputs";
    return false;
  }
  options = wanted;
  const int block = options.block;
  // Whole blocks, rounded up: 2 seconds at 48000 with blocks of 512 is 187.5, so 188. The length
  // is capped at an hour and is at least two blocks.
  ringBlocks = static_cast<int32_t>(std::max(2.0, std::ceil(options.rate * std::min(options.ringSeconds, 3600.0) / block)));
  // At least one channel, so that the sample ring has storage even with no inputs.
  ringChannels = std::max(options.inputs, 1);
  blockStarts.assign(static_cast<size_t>(ringBlocks), 0);
  // One slot per block, and inside a slot one run of block samples per channel. writeBlock finds
  // an input by that stride.
  blockSamples.assign(static_cast<size_t>(ringBlocks) * block * ringChannels, 0.0f);
  // The writer wraps its index with its own kMarkerSlots, which has to equal this size.
  passes.assign(kRingMarkers, PassMarker{});
  passesRead.store(0);
  passesWritten.store(0);
  // As many as fillGap will add, so the list does not grow its storage during a take.
  lostSpans.reserve(1024);
  // Rounded to the nearest frame: 22050 at 44100, 5513 at 11025.
  halfSecondFrames = std::max(1, static_cast<int32_t>(std::floor(options.rate * 0.5 + 0.5)));
  historyFrames = historyChannels = 0;
  if (options.historySeconds > 0) {
    // A negative or too large historyInputs means all inputs.
    const int channels =
        options.historyInputs < 0 || options.historyInputs > options.inputs ? options.inputs : options.historyInputs;
    if (channels > 0) {
      const int64_t frames =
          static_cast<int64_t>(std::ceil(std::min(options.historySeconds, kMostHistorySeconds) * options.rate));
      // Rounded up to whole blocks: 48000 frames with blocks of 512 become 94 blocks, 48128
      // frames.
      historyFrames = static_cast<int32_t>((frames + block - 1) / block * block);
      historyChannels = channels;
      history.assign(static_cast<size_t>(historyFrames) * channels, 0.0f);
      historyMarkers.assign(kRingMarkers, HistoryMarker{});
    }
  }
  historyMarkersWritten.store(0);
  historyEnd.store(-1);
  closing.store(false);
  try {
    // If the thread cannot start, writer stays unjoinable and start may be called again.
    writer = std::thread([this] { writerLoop(); });
  } catch (...) {
    error = "cannot start the take writer's thread";
    return false;
  }
  return true;
}

// Removal goes by name inside takeFolder, so that folder has to be open still.
void Recorder::closeTakeFiles(bool remove) {
  for (auto& file : takeFiles) {
    closeFile(file->fd);
    if (remove) removeFileAt(takeFolder, file->fileName());
  }
  takeFiles.clear();
}

// Refuses a bad command before command or the files change, then creates the files, then the
// journal, and last resets the counters. Any failure while the files are made removes those
// already created. The state stays kIdle throughout; beginTake changes it.
bool Recorder::openTake(const RecordCommand& wanted, int64_t frame, std::string& error, double defaultLatencySeconds) {
  // Pairs with the release store in endTake, which follows resetTake, so on kIdle the writer is
  // done with the take's fields.
  if (state.load(std::memory_order_acquire) != kIdle) {
    error = "a take is being recorded";
    return false;
  }
  if (const std::string problem = commandProblem(wanted, options.maxFiles); !problem.empty()) {
    error = "a record command needs a session name, 24 or 32 bits and its files: " + problem;
    return false;
  }
  for (const RecordFile& f : wanted.files) {
    if (const std::string problem = fileProblem(f, options.inputs); !problem.empty()) {
      error = "the file " + f.id + " cannot be recorded (its id, name, role, channels or inputs): " + problem;
      return false;
    }
  }
  const double rate = options.rate;
  if (!std::isfinite(wanted.correction) || std::fabs(wanted.correction) > rate * 10) {
    error = "a record command's correction is at most 10 seconds of frames";
    return false;
  }
  // NaN stands for a latency that was not given and passes; an infinite one fails the comparison
  // and is refused.
  if (!std::isnan(wanted.latency) && !(std::fabs(wanted.latency) <= kMostLatencySeconds)) {
    error = "a record command's latency is at most 10 seconds";
    return false;
  }
  // Asks about wanted.project, since freeSpaceNow reads command, which still describes the
  // previous take here. Unknown space does not refuse the take.
  const int64_t free = options.freeSpace ? options.freeSpace(wanted.project) : freeBytes(wanted.project);
  if (free >= 0 && free < kAlmostFullBytes) {
    error = "The disk this project is on is almost full (" + std::to_string(free / 1048576) +
            " MB free). Make room before recording or printing audio.";
    return false;
  }
  // The session's journal is this process's to write, or another's take
  // runs on it and must keep its journal.
  if (sessionLocks.hold(sessionLockPath(wanted.project, wanted.session)) == SessionLocks::kHeldElsewhere) {
    error = "the session " + wanted.session + " is recording in another process";
    return false;
  }
  command = wanted;
  // Every frame derived from "at" stays inside int64.
  const double mostAt = 4e18 / rate;
  if (std::isfinite(command.at)) command.at = std::clamp(command.at, -mostAt, mostAt);
  // An infinite "at" is treated as not given, and writerHousekeeping then works out the time
  // reference from the passes.
  if (std::isinf(command.at)) command.at = std::numeric_limits<double>::quiet_NaN();
  // A latency in the command replaces both the default and the correction. Otherwise the
  // correction, in frames, is added: a default of 0.5 seconds and 4800 frames at 48000 make 0.6.
  latencySeconds = std::isfinite(command.latency) ? command.latency : defaultLatencySeconds + command.correction / rate;
  if (!std::isfinite(latencySeconds)) latencySeconds = 0.0;
  latencySeconds = std::clamp(latencySeconds, -kMostLatencySeconds, kMostLatencySeconds);
  // Half a second of latency at 48000 gives 24000 + 256 = 24256 frames; a negative latency adds
  // nothing and leaves 256.
  tailFrames = static_cast<int64_t>(std::ceil(std::max(latencySeconds, 0.0) * rate)) + 256;
  commandFrame = frame;
  const std::string folder = command.project + "/Recordings";
  if (!makeDirectories(folder, error)) return false;
  closeFile(takeFolder);
  takeFolder = openFolder(folder);
  if (takeFolder < 0) {
    error = "The folder " + folder + " could not be made.";
    return false;
  }

  takeFiles.clear();
  for (const RecordFile& f : command.files) {
    auto file = std::make_unique<TakeFile>();
    file->file = f;
    // Only the take file's copy gets the command's bits; the entry in command.files keeps its 0.
    if (file->file.bits == 0) file->file.bits = command.bits;
    file->relativePath = "Recordings/" + f.name + ".wav";
    file->path = command.project + "/" + file->relativePath;
    file->headerBytes = takeHeaderBytes(file->file.bits);
    int fd = -1;
    std::string message;
    bool made = createExclusiveAt(takeFolder, file->fileName(), file->path, fd, message);
    file->fd = fd;
    if (made) {
      // States zero data bytes, and is written and synced before any audio, so the file has a
      // header from the start.
      const std::vector<uint8_t> header = buildTakeHeader(file->file.channels, options.rate, file->file.bits, 0,
                                                          {f.description, "Rero Rodadu", f.date}, 0);
      const bool written = writeAt(fd, header.data(), header.size(), 0, message);
      const int synced = written ? syncFile(fd, message) : -1;
      // syncFile has three outcomes: below 0 it failed, 0 means it ran without the full
      // protection, and above 0 needs no mark. Zero lets the take go on, and the event follows
      // once the whole take is open.
      if (synced == 0) file->unprotected = true;
      if (synced < 0) {
        // This file is not in takeFiles yet, so closeTakeFiles would miss it and it is removed
        // here.
        closeFile(file->fd);
        removeFileAt(takeFolder, file->fileName());
        made = false;
      }
    }
    if (!made) {
      // Reaches only the files made earlier in this loop. A name that could not be created is not
      // removed, so whatever holds it stays on disk.
      closeTakeFiles(true);
      error = file->relativePath + ": " + message;
      return false;
    }
    const int frameBytes = file->frameBytes();
    // Rounded down to whole frames: 100 start bytes at 6 bytes a frame become 96. The first piece
    // is written after them.
    file->dataBytes = file->syncedBytes = std::max<int64_t>(options.startBytes, 0) / frameBytes * frameBytes;
    for (int c = 0; c < file->file.channels; ++c) {
      // writeBlock leaves less than half a second staged, so one more block always fits in this
      // length.
      file->stage[c].assign(static_cast<size_t>(halfSecondFrames + options.block), 0.0f);
    }
    // Four bytes is the widest sample, so a half-second piece needs no new storage.
    file->pcm.reserve(static_cast<size_t>(file->file.channels) * halfSecondFrames * 4);
    if (!f.printParams.empty()) {
      static const char kStage[] = "zent-pre";
      file->printStage = dsp::createProcessor(kStage, sizeof kStage - 1);
      bool known = file->printStage != nullptr;
      for (size_t i = 0; known && i < f.printParams.size(); ++i) {
        const PrintParam& p = f.printParams[i];
        const int index = file->printStage->parameterIndex(p.name.data(), p.name.size());
        // One unknown parameter refuses the take, rather than printing with settings other than
        // those asked for.
        if (index < 0) known = false;
        else file->printStage->setParameter(index, p.value);
      }
      if (!known) {
        // Put into the list first, so that closeTakeFiles closes and removes it with the others.
        takeFiles.push_back(std::move(file));
        closeTakeFiles(true);
        error = "the input stage of " + f.id + " is not one this engine prints through";
        return false;
      }
      // The latency is read after the parameters are set and the stage is prepared. printBlock
      // counts stageSkip down, while stageLatency keeps the full value.
      file->printStage->prepare(options.block, rate);
      file->stageSkip = file->stageLatency = file->printStage->latency();
      for (int c = 0; c < 2; ++c) {
        file->stageIn[c].assign(static_cast<size_t>(options.block) * 2, 0.0);
        file->stageOut[c].assign(static_cast<size_t>(options.block) * 2, 0.0);
      }
    }
    file->isTake = f.role == "take";
    // Room for about a second of peaks, 94 at 48000. accumulatePeaks sends them when this is full
    // instead of growing the list.
    if (file->isTake) file->peaks.reserve(static_cast<size_t>(std::max(8, options.rate / 512 + 1)));
    takeFiles.push_back(std::move(file));
  }
  // Makes the names of the new files durable; syncing a file does not do that for its folder
  // entry.
  syncFolder(takeFolder);

  takePasses.clear();
  nextPassNumber = 1;
  // -1 marks a frame as not known yet.
  takeFirstFrame = timeReference = nextFrame = writtenEnd = -1;
  takeFinished = false;
  journalDirty = false;
  journalPath = command.project + "/ProjectData/Recovery/takes/" + command.session + ".json";
  std::string folderMessage;  // a folder that cannot be made shows at the first write
  makeDirectories(parentDirectory(journalPath), folderMessage);
  journal.resolve(journalPath);
  // Has to come before the first write, which would replace the journal of a crashed take.
  keepCrashedJournal();
  std::string journalError;
  // A journal that cannot be written does not stop the take; drainRings writes it again when the
  // first block arrives.
  if (!writeJournalNow(journalError)) {
    emit("{\"event\":\"take-journal\",\"ok\":false,\"error\":" + jsonQuoteShort(journalError) + "}");
  }
  for (const auto& file : takeFiles) {
    if (file->unprotected) emit("{\"event\":\"take-unprotected\",\"id\":" + jsonQuoteShort(file->file.id) + "}");
  }
  // Relaxed stores are enough up to the end of this method, because the release store of kArmed in
  // beginTake publishes them together.
  blocksRead.store(0, std::memory_order_relaxed);
  blocksWritten.store(0, std::memory_order_relaxed);
  overflowBlocks.store(0, std::memory_order_relaxed);
  overflowFrames.store(0, std::memory_order_relaxed);
  overflowEnd.store(-1, std::memory_order_relaxed);
  lostSpans.clear();
  firstBlockFrame.store(-1, std::memory_order_relaxed);
  stopFrame.store(-1, std::memory_order_relaxed);
  stopRequested.store(false, std::memory_order_relaxed);
  // The read count catches up with the written one instead of both going to 0, which drops markers
  // left from before this take.
  passesRead.store(passesWritten.load(std::memory_order_acquire), std::memory_order_release);
  stopWaitSince = 0;
  stopWaitFrame = -1;
  bytesPerSecond = 0;
  // A stereo 24-bit file at 48000 adds 288000 bytes a second.
  for (const auto& file : takeFiles) bytesPerSecond += file->frameBytes() * rate;
  spaceCheckedFrames = 0;
  lowWarned = urgentWarned = false;
  stallReported.store(false, std::memory_order_relaxed);
  writerBusySince.store(0, std::memory_order_relaxed);
  startSpaceCheck();
  return true;
}

bool Recorder::beginTake(const RecordCommand& wanted, int64_t frame, std::string& error,
                         double defaultLatencySeconds) {
  if (!openTake(wanted, frame, error, defaultLatencySeconds)) return false;
  // droppedTotal keeps running across takes, so its value here is the baseline for this one. It is
  // read before the take is armed.
  droppedAtArm = droppedTotal.load(std::memory_order_acquire);
  state.store(kArmed, std::memory_order_release);
  return true;
}

// phase goes into the line unescaped, so it has to be a plain word. planned is NaN when the take
// has no planned length.
void Recorder::spaceEvent(const char* phase, double seconds, double planned) {
  emit("{\"event\":\"take-space\",\"session\":" + jsonQuoteShort(command.session) + ",\"phase\":\"" + phase +
       "\",\"seconds\":" + jsonShortNumber(std::floor(seconds)) + ",\"planned\":" + jsonShortNumber(planned) + "}");
}

// A warning only; the take still starts. 100000000 free bytes at 288000 a second last 347 seconds:
// enough for a window of 300, but under the 600 wanted when the window has no end.
void Recorder::startSpaceCheck() {
  const int64_t free = freeSpaceNow();
  if (bytesPerSecond <= 0 || free < 0) return;
  const double seconds = static_cast<double>(free) / bytesPerSecond;
  if (std::isfinite(command.windowTo)) {
    const double planned = std::max(command.windowTo - command.windowFrom, 0.0);
    if (seconds < planned) spaceEvent("start", seconds, planned);
  } else if (seconds < 600) {
    spaceEvent("start", seconds, std::numeric_limits<double>::quiet_NaN());
  }
}

// Sets a flag only. The writer ends an armed take at its next turn, and a recording one itself
// once blocks have stopped arriving for a second.
void Recorder::requestStop() { stopRequested.store(true, std::memory_order_release); }

// Meant to be polled from outside the writer's thread, which cannot report while it is stuck in a
// disk call. Once a stall is reported, later calls return true until openTake clears the flag.
bool Recorder::reportStall() {
  if (stallReported.load(std::memory_order_acquire)) return true;
  const int64_t since = writerBusySince.load(std::memory_order_acquire);
  // Zero means the writer is between pieces of work, not that it has been busy since time zero.
  if (since == 0 || state.load(std::memory_order_acquire) == kIdle) return false;
  const double busy = static_cast<double>(steadyNowNs() - since) / 1e9;
  if (busy < options.stallSeconds) return false;
  // The exchange lets one caller through, so two polls at once send one event.
  if (!stallReported.exchange(true, std::memory_order_acq_rel)) {
    stopRequested.store(true, std::memory_order_release);
    // Cut to tenths: 2.37 seconds is reported as 2.3.
    emit("{\"event\":\"take-stalled\",\"seconds\":" + jsonShortNumber(std::floor(busy * 10) / 10) + "}");
  }
  return true;
}

}  // namespace zent::engine::live
