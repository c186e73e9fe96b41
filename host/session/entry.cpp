/*
 * Turns the command line into one of three runs and builds the JSON lines a scan prints. Serving
 * makes a channel, an event loop and a Session, then stays in the loop. Scanning writes each
 * result through the channel and leaves through flushAndExit, so its failure helper can be called
 * anywhere without a return after it. The version run opens no channel and prints straight to
 * standard output.
 */
#include "host/session/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/payload/payload_json.h"
#include "host/platform/event_loop.h"
#include "host/session/format_list.h"
#include "host/session/session.h"
#include "shared/environment/environment.h"
#include "shared/lane/lane.h"

namespace zent::host {

namespace {

constexpr const char* kUsage =
    "usage: zent-plugin-host --version\n"
    "       zent-plugin-host --scan <CLAP|VST3|AU|LV2> <path>\n"
    "       zent-plugin-host [--serve]\n";

std::unique_ptr<Channel> openChannelOrSay() {
  std::string error;
  auto channel = openStdioChannel(error);
  if (!channel) std::fprintf(stderr, "[zent-plugin-host] %s\n", error.c_str());
  return channel;
}

int printVersion() {
  std::printf("%s\n", helloJson(makeFormats(), false).c_str());
  return 0;
}

int serve() {
  // The lane threads read it when they start; a value it does not take is
  // refused before anything else.
  const EnvironmentVariable* const reads[] = {&engine::live::kNoRealtimeVariable};
  std::string refused;
  if (!environmentTaken(reads, refused)) {
    std::fprintf(stderr, "[zent-plugin-host] %s\n", refused.c_str());
    return 1;
  }
  platform::startParentWatchdog(4);
  auto channel = openChannelOrSay();
  if (!channel) return 1;
  // Session keeps raw pointers to the channel and the loop, so both are made before it and it is
  // destroyed before them.
  auto loop = platform::makeEventLoop();
  auto session = std::make_unique<Session>(channel.get(), loop.get(), makeFormats());
  session->start();
  loop->run();
  session.reset();
  loop.reset();
  return 0;
}

int scan(const std::string& formatName, const std::string& path) {
  platform::startParentWatchdog(4);
  auto channel = openChannelOrSay();
  if (!channel) return 1;
  auto formats = makeFormats();
  Format* format = formatNamed(formats, formatName, true);
  // printScanFailure does not return, so `format` is not null below this line.
  if (!format) printScanFailure(*channel, "This zent-plugin-host cannot load " + formatName + " plug-ins.");
  // An empty path skips the check and goes to the format's scan as it is.
  if (!path.empty() && !platform::fileExists(path)) printScanFailure(*channel, "There is no plug-in at " + path + ".");
  // Set before the scan starts, so a description handed to the sink is written at once and stays
  // written even if a plug-in later crashes the process.
  setScanSink([&channel](const PluginDescription& description) {
    const std::string line = "{\"found\":" + describePluginJson(description) + "}";
    channel->writeLine(line.data(), line.size());
  });
  std::vector<PluginDescription> found;
  std::string error;
  if (!format->scan(path, found, error)) {
    printScanFailure(*channel, error.empty() ? "The plug-in could not be described." : error);
  }
  if (found.empty()) printScanFailure(*channel, "There are no plug-ins in " + path + ".");
  std::string list = "[";
  for (size_t k = 0; k < found.size(); ++k) {
    if (k) list += ",";
    list += describePluginJson(found[k]);
  }
  list += "]";
  const std::string line = JsonObjectWriter().addBool("ok", true).addRaw("plugins", list).finish();
  channel->writeLine(line.data(), line.size());
  flushAndExit(0);
}

}  // namespace

// Session::load cuts off the closing brace and appends more members, so the result must stay one
// object ending in a brace.
std::string describePluginJson(const PluginDescription& d) {
  JsonObjectWriter writer;
  writer.addString("format", d.format)
      .addString("uid", d.uid)
      .addString("name", d.name)
      .addString("vendor", d.vendor)
      .addString("version", d.version)
      .addString("kind", d.kind)
      .addString("category", d.category)
      .addNumber("inputs", d.inputs)
      .addNumber("outputs", d.outputs)
      .addBool("hasEditor", d.hasEditor)
      .addNumber("sidechain", d.sidechain);
  if (d.ara) writer.addBool("ara", true);
  return writer.finish();
}

void flushAndExit(int status) {
  // _exit does not flush stdio, so buffered text would be lost without this.
  std::fflush(nullptr);
  _exit(status);
}

void printScanFailure(Channel& channel, const std::string& text) {
  const std::string line = JsonObjectWriter().addBool("ok", false).addString("error", text).finish();
  channel.writeLine(line.data(), line.size());
  flushAndExit(1);
}

int hostMain(int argc, char** argv) {
  platform::becomeAccessoryApp();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Extra arguments match no mode: `--serve x` falls through to the usage text and status 2.
  if (args.empty() || (args.size() == 1 && args[0] == "--serve")) return serve();
  if (args.size() == 1 && args[0] == "--version") return printVersion();
  if (args.size() == 3 && args[0] == "--scan") return scan(args[1], args[2]);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace zent::host
