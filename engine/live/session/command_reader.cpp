#include "engine/live/session/command_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/foundations/output/output.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/devices/record_command.h"
#include "engine/live/session/command_handlers.h"
#include "engine/live/session/queued_commands.h"
#include "engine/live/session/reply_commands.h"
#include "engine/live/session/session.h"
#include "shared/json/json.h"
#include "shared/json/json_write.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

constexpr size_t kReadChunk = size_t{64} << 10;

// The "tag" of the line being carried out, as JSON text; empty: none.
thread_local std::string replyTag;

// The tag of a parsed command line, or empty.
std::string tagOf(const JsonValue& command) {
  if (command.kind != JsonValue::Object) return {};
  const JsonValue* tag = jsonMember(command, "tag");
  return tag ? jsonValueText(*tag) : std::string();
}

// Lines of a file descriptor, each at most `limit` bytes; longer ones are
// reported as such and dropped whole.
class LineReader {
 public:
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit), chunk_(kReadChunk) {}

  enum Result { kLine, kTooLong, kEnd };

  // The next line without its newline. At the end of input a last line
  // without a newline still counts.
  Result next(std::string& line) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      if (begin_ == end_ && !fill()) {
        if (tooLong) return kTooLong;
        return line.empty() ? kEnd : kLine;
      }
      const char* start = chunk_.data() + begin_;
      const size_t available = end_ - begin_;
      const void* newline = std::memchr(start, '\n', available);
      const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) : available;
      if (!tooLong && line.size() + take > limit_) {
        tooLong = true;
        std::string().swap(line);
      }
      if (!tooLong) line.append(start, take);
      begin_ += take + (newline ? 1 : 0);
      if (newline) return tooLong ? kTooLong : kLine;
    }
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
      if (got > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(got);
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_;
  size_t limit_;
  std::vector<char> chunk_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// "external": {"instance": n, "dead": true} marks a plug-in instance's
// bridge dead.
void externalCommand(const CommandReaderContext& context, const JsonValue& command) {
  const JsonValue* instance = jsonMember(command, "instance");
  const JsonValue* dead = jsonMember(command, "dead");
  if (instance && instance->kind == JsonValue::Number && dead && dead->kind == JsonValue::Bool && dead->boolean &&
      context.session->killExternal(truncatedInt64(instance->number, 0))) {
    return;
  }
  printReply("{\"ok\":false,\"event\":\"command\",\"error\":\"external takes an instance the session plays and dead: "
             "true\"}");
}

// The commands carried out by the reader or the session, by "cmd", in the
// order they are tried.
struct SpecialCommand {
  const char* name;
  void (*run)(const CommandReaderContext& context, const JsonValue& command, const std::string& line);
};

// A handler that does not read the raw line.
template <void (*F)(const CommandReaderContext&, const JsonValue&)>
void parsedOnly(const CommandReaderContext& context, const JsonValue& command, const std::string&) {
  F(context, command);
}

constexpr SpecialCommand kSpecialCommands[] = {
    {"external", parsedOnly<externalCommand>},
    {"output", parsedOnly<outputCommand>},
    {"talkback", parsedOnly<talkbackCommand>},
    {"speakers", parsedOnly<speakersCommand>},
    {"reference", parsedOnly<referenceCommand>},
    {"slot", parsedOnly<slotCommand>},
    {"trace", parsedOnly<traceCommand>},
    {"loudness", parsedOnly<loudnessCommand>},
    {"midi", parsedOnly<midiCommand>},
    {"repeat", parsedOnly<repeatCommand>},
    {"graph", graphCommand},
    {"capture", captureCommand},
    {"record", recordCommand},
    {"record-stop", recordStopCommand},
    {"preview", previewCommand},
    {"measure", measureCommand},
};

const SpecialCommand* findSpecial(const std::string& cmd) {
  for (const SpecialCommand& row : kSpecialCommands) {
    if (cmd == row.name) return &row;
  }
  return nullptr;
}

// The "cmd" text of a parsed line, or null when the line is no object or its
// "cmd" is missing or not a string.
const std::string* commandName(const JsonValue& value) {
  if (value.kind != JsonValue::Object) return nullptr;
  const JsonValue* cmd = jsonMember(value, "cmd", 3);
  return cmd && cmd->kind == JsonValue::String ? &cmd->text : nullptr;
}

bool deafNow(const CommandReaderContext& context) {
  if (context.hangMillis >= 0 &&
      steadyNowNs() - context.startTime >= static_cast<int64_t>(context.hangMillis) * 1000000) {
    context.hung->exchange(1);
  }
  return context.hung->load() == 1;
}

}  // namespace

std::vector<const char*> readerCommandNames() {
  std::vector<const char*> names;
  for (const SpecialCommand& row : kSpecialCommands) names.push_back(row.name);
  return names;
}

void printReply(std::string line) {
  if (!replyTag.empty() && !line.empty() && line.back() == '}') {
    line.pop_back();
    line += ",\"tag\":" + replyTag + "}";
  }
  printLine(line);
}

void printCommandError(const std::string& text) {
  printReply("{\"ok\":false,\"event\":\"command\",\"error\":" + jsonQuote(text) + "}");
}

void printQueueRefusal(const std::string& cmd, const std::string& reason) {
  printReply("{\"ok\":false,\"event\":\"command\",\"error\":" + jsonQuote(kQueueRefused) + ",\"cmd\":" + jsonQuote(cmd) +
             ",\"reason\":" + jsonQuote(reason) + "}");
}

void readCommands(const CommandReaderContext& context) {
  LineReader reader(context.input, context.lineLimit);
  std::string line;
  std::string error;
  JsonValue command;
  while (context.quit->load() == 0) {
    const LineReader::Result got = reader.next(line);
    // Quit raised while the read waited (a signal) ends the reader as well.
    if (got == LineReader::kEnd || context.quit->load() != 0) break;
    if (deafNow(context)) continue;
    replyTag.clear();
    if (got == LineReader::kTooLong) {
      printCommandError("a command line is longer than 256 MiB");
      continue;
    }
    if (line.empty() || line == "\r") continue;
    // The reader's own commands and the queued ones look at the same parse:
    // parsing has no state, so a second parse of the line would give the
    // same document and error.
    const bool parsed = parseJson(line.data(), line.size(), command, error);
    if (parsed) replyTag = tagOf(command);
    const std::string* cmd = parsed ? commandName(command) : nullptr;
    if (cmd) {
      if (const SpecialCommand* special = findSpecial(*cmd)) {
        special->run(context, command, line);
        continue;
      }
    }
    if (!parsed) {
      printCommandError(error);
    } else if (command.kind != JsonValue::Object) {
      printCommandError("a command is a JSON object");
    } else if (!cmd) {
      printCommandError("a command has a cmd");
    } else if (!carryOutQueuedCommand(*context.session, command, *cmd)) {
      break;
    }
  }
  replyTag.clear();
  context.quit->exchange(1);
}

}  // namespace zent::engine::live
