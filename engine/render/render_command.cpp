// zent-engine render: command line, graph, render, then the deliveries.
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "engine/delivery/delivery_formats.h"
#include "engine/delivery/lossy.h"
#include "engine/external/render_inserts.h"
#include "engine/foundations/command_line/command_line.h"
#include "engine/foundations/maths/largest_magnitude.h"
#include "engine/foundations/output/output.h"
#include "engine/foundations/output/output_gate.h"
#include "engine/graph/read_graph.h"
#include "engine/mix/render_driver.h"
#include "engine/mix/source_files.h"
#include "engine/render/deliveries_list.h"
#include "engine/render/input_file.h"
#include "engine/render/output_paths.h"
#include "engine/render/pipeline.h"
#include "engine/render/render.h"
#include "engine/render/report_lines.h"
#include "shared/json/json.h"
#include "shared/json/json_write.h"

namespace zent::engine {
namespace {

const char* const kUsage =
    "usage: zent-engine render <graph.json> <out.wav> [--bits 16|24|32f|64f] [--dither tpdf|shaped|none] "
    "[--precision 32|64] [--grid 16|24] [--measure] [--progress] [--rate <hz>] [--normalize off|lufs|peak] "
    "[--target <LUFS>] [--ceiling <dBTP>] [--gain <dB>] [--host-wait <s>] "
    "[--format wav|bwf|aiff|flac|mp3|aac|adm] [--tags <tags.json>] [--kbps <n>] [--vbr <0..9>] "
    "[--fold stereo|binaural|binaural-dry] [--from <frame>] [--to <frame>] [--memory] | "
    "zent-engine render <graph.json> --deliveries <list.json> [--measure] [--progress] [--precision 32|64] "
    "[--host-wait <s>] [--memory]";

constexpr const char* kPrecisionValues = "32 or 64";
constexpr const char* kHostWaitValues = "a number of seconds from 0.1 to 3600";

// The parsed command line. The single form fills `single` and `outPath`; the list form fills
// `listPath`, `requests` and `outPaths` and leaves `single` at its defaults, since readOptions
// refuses delivery options there. checkOutputs then fills `targets`, one per output, so in the
// list form targets[i] belongs to requests[i].
struct RenderRun {
  std::string graphPath;
  std::string listPath;
  bool listForm = false;
  DeliveryRequest single;
  std::string outPath;
  std::vector<DeliveryRequest> requests;
  std::vector<std::string> outPaths;
  // The outputs as resolved when they were checked, in the order of the paths.
  std::vector<OutputTarget> targets;
  bool measure = false;
  bool progress = false;
  bool memory = false;
  // 0 keeps the precision the graph file gives; 32 or 64 replaces it before rendering.
  int32_t precision = 0;
  double hostWait = 20.0;
};

int failWith(const std::string& message) {
  printRenderError(message);
  return 1;
}

// Reads the options from argv[first] on; false with the first refusal.
bool readOptions(int argc, char** argv, int first, RenderRun& run, std::string& error) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // Looks one argument ahead; the branches that use it step i past it themselves. It is also
    // empty when nothing follows, so the check on `what` below is needed to tell a missing value
    // from an empty one.
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    std::string what;
    const bool delivery = arg.size() > 2 && arg.compare(0, 2, "--") == 0 && deliveryOptionTakes(arg.substr(2), what);
    if (arg == "--precision") what = kPrecisionValues;
    if (arg == "--host-wait") what = kHostWaitValues;
    if (!what.empty() && i + 1 >= argc) return (error = takesSentence(arg, what), false);
    if (arg == "--measure") {
      run.measure = true;
    } else if (arg == "--progress") {
      run.progress = true;
    } else if (arg == "--memory") {
      run.memory = true;
    } else if (arg == "--precision") {
      if (value != "32" && value != "64") return (error = std::string("--precision must be ") + kPrecisionValues, false);
      run.precision = value == "32" ? 32 : 64;
      ++i;
    } else if (arg == "--host-wait") {
      double seconds = 0.0;
      if (!parseWholeNumberText(value, seconds) || seconds < 0.1 || seconds > 3600.0)
        return (error = std::string("--host-wait must be ") + kHostWaitValues, false);
      run.hostWait = seconds;
      ++i;
    } else {
      const int32_t taken =
          delivery ? readDeliveryOption(arg.substr(2), value, run.single, "--", error) : int32_t{kNotAnOption};
      if (taken == kNotAnOption) return (error = unknownOption(arg), false);
      if (taken == kOptionRefused) return false;
      // In the list form a delivery option is still parsed first, so an unknown name or a bad
      // value gets its own sentence and a well-formed option is refused here.
      if (run.listForm) return (error = arg + " is given for each delivery, in the list --deliveries reads", false);
      ++i;
    }
  }
  return true;
}

std::string parentDirectory(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// A refusal by readGraph gets the path put in front; readJsonFile's message is passed on as it
// stands. A container asked for more than its maximum size throws length_error rather than
// bad_alloc, so both count as a memory shortage.
bool readGraphFile(const std::string& path, Graph& graph, std::string& error) {
  JsonValue document;
  if (!readJsonFile(path, document, error)) return false;
  std::string reason;
  try {
    if (readGraph(document, parentDirectory(path), graph, reason)) return true;
    error = path + ": " + reason;
  } catch (const std::bad_alloc&) {
    error = "not enough memory to read " + path;
  } catch (const std::length_error&) {
    error = "not enough memory to read " + path;
  }
  return false;
}

// Resolves every output, once: what is checked here is where it is written.
// An output may not replace a file the run reads.
bool checkOutputs(RenderRun& run, const Graph& graph, std::string& error) {
  const std::vector<std::string>& outs = run.listForm ? run.outPaths : std::vector<std::string>{run.outPath};
  // Every delivery's tags file, since one delivery may write over another's.
  std::vector<const DeliveryRequest*> readers{&run.single};
  for (const DeliveryRequest& request : run.requests) readers.push_back(&request);
  run.targets.clear();
  for (size_t i = 0; i < outs.size(); ++i) {
    // The reference holds until the next emplace_back may move the elements; it and `clash`, which
    // captures it, are used within this turn only.
    const OutputTarget& target = run.targets.emplace_back(outs[i]);
    const std::string prefix = run.listForm ? "delivery " + std::to_string(i + 1) + ": " : "";
    auto clash = [&](const std::string& what, const std::string& path) {
      if (!target.sameFileAs(path)) return false;
      error = prefix + outs[i] + " would overwrite the " + what + " " + path + ": write the delivery to another file";
      return true;
    };
    if (clash("graph description", run.graphPath)) return false;
    if (run.listForm && clash("deliveries list", run.listPath)) return false;
    for (const std::string& source : graph.sources)
      if (clash("source", source)) return false;
    for (const DeliveryRequest* request : readers)
      if (!request->tagsPath.empty() && clash("tags", request->tagsPath)) return false;
  }
  return true;
}

// The largest magnitude, NaNs passed over (0 when there is none).
double renderPeak(const Audio& audio) {
  double peak = 0.0;
  for (const std::vector<double>& channel : audio.channels)
    peak = maths::largestMagnitude(peak, channel.data(), channel.size());
  return peak;
}

// Scores how demanding a delivery is, to choose which one runs last. On a 48000 Hz render, a plain
// 96000 Hz delivery scores 96000, while one with no rate of its own and normalize 1 scores 48000 *
// 4 = 192000 and goes after it.
double weightedRate(const DeliverySettings& s, int32_t renderRate) {
  const double rate = s.rate > 0 ? s.rate : renderRate;
  const double weight = s.normalize == 1 ? 4.0 : (s.normalize == 2 || s.gainGiven ? 2.0 : 1.0);
  return rate * weight;
}

// Writes the one output of the single form and returns the exit status. deliver consumes the
// render, so the caller measures the peak beforehand.
int singleFile(RenderRun& run, const Graph& graph, Audio& render, double peak) {
  // A grid of 16 or 24 makes the file conditional: a render off that grid writes nothing, reports
  // onGrid false and still exits with 0.
  if ((run.single.grid == 16 || run.single.grid == 24) && !isOnGrid(render.channels, run.single.grid)) {
    printLine("{" + offGridJson(graph, run.single, peak) + "}");
    return 0;
  }
  if (render.channels.empty() || render.rate < 1) return failWith("no audio to write");
  stampDelivery(run.single.settings, graph, run.measure);
  Delivery delivery;
  DeliveryProgress progress;
  if (run.progress) progress = [](double p, const char* stage) { printProgress(p, stage); };
  std::string error;
  AnnouncedOutput announcing;  // a stop by signal comes after the line (output_gate.h)
  if (!deliver(render, run.single.settings, delivery, error, progress) ||
      !writeDeliveryFile(run.targets[0], delivery.bytes, error))
    return failWith(error);
  printLine("{\"ok\":true," + deliveryResultJson(delivery, run.single, graph, run.measure, peak) +
            peakMemoryJson(run.memory) + "}");
  return 0;
}

// Makes the files one by one from a single render. A failed delivery is reported on its own line
// and the rest still run; one failure is enough for exit status 1.
int deliveries(RenderRun& run, const Graph& graph, Audio& render, double peak) {
  if (render.channels.empty() || render.rate < 1) return failWith("no audio to write");
  const size_t n = run.requests.size();
  // The highest score goes last, when the render can be given away instead of copied; on a tie the
  // earlier entry is chosen. Scores of 96000, 192000 and 48000 make the order 0, 2, 1.
  size_t last = 0;
  for (size_t i = 1; i < n; ++i)
    if (weightedRate(run.requests[i].settings, render.rate) > weightedRate(run.requests[last].settings, render.rate))
      last = i;
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i)
    if (i != last) order.push_back(i);
  order.push_back(last);
  // Counted now because the last delivery moves the render away before the closing line is
  // printed.
  const int32_t channels = static_cast<int32_t>(render.channels.size());
  size_t written = 0, failed = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = order[k];
    DeliveryRequest& request = run.requests[i];
    const std::string head = "{\"event\":\"file\",\"index\":" + std::to_string(i) + ",";
    if ((request.grid == 16 || request.grid == 24) && !isOnGrid(render.channels, request.grid)) {
      printLine(head + offGridJson(graph, request, peak) + "}");
      continue;
    }
    stampDelivery(request.settings, graph, run.measure);
    Delivery delivery;
    DeliveryProgress progress;
    if (run.progress)
      progress = [i, k, n](double p, const char* stage) {
        // The render took the first half of the bar, and each delivery gets an equal share of the
        // second. The pipeline's 0.8 to 1 is stretched to 0 to 1 first: p = 0.9 in the second of
        // two gives (0.5 + 1) * 0.5 / 2 + 0.5 = 0.875.
        printProgress(((p - 0.8) / 0.2 + static_cast<double>(k)) * 0.5 / static_cast<double>(n) + 0.5, stage,
                      static_cast<int64_t>(i));
      };
    const int32_t rate = request.settings.rate;
    // A delivery at another rate is converted straight from the render and needs no copy, unless
    // it is the last: then deliver converts the render itself.
    const bool whole = rate <= 0 || rate == render.rate || k + 1 == n;
    std::string error;
    AnnouncedOutput announcing;  // a stop by signal comes after the file line (output_gate.h)
    bool ok;
    if (whole) {
      // The last delivery takes the render itself; the others work on a copy.
      Audio audio;
      // Hides the outer `last`, which is an index; here it tells whether this is the final turn.
      // When true, copyRender is skipped and `render` must not be used afterwards.
      const bool last = k + 1 == n;
      if (last) audio = std::move(render);
      ok = (last || copyRender(render, audio, error)) && deliver(audio, request.settings, delivery, error, progress);
    } else {
      ok = deliverConverted(render, request.settings, delivery, error, progress);
    }
    ok = ok && writeDeliveryFile(run.targets[i], delivery.bytes, error);
    if (ok) {
      printLine(head + "\"ok\":true," +
                deliveryResultJson(delivery, request, graph, run.measure, peak) + "}");
      ++written;
    } else {
      printLine(head + "\"ok\":false,\"error\":" + jsonQuote(error) + "}");
      ++failed;
    }
  }
  // Entries off the grid write nothing by design and do not count as failed.
  std::string outcome = "\"ok\":true";
  // n includes entries off the grid, which are in neither count: of three, with one off the grid
  // and one failed, the error reads 1 of 3 and `written` is 1.
  if (failed > 0)
    outcome = "\"ok\":false,\"error\":" +
              jsonQuote(std::to_string(failed) + " of " + std::to_string(n) + " deliveries failed");
  printLine("{" + outcome + ",\"deliveries\":" + std::to_string(n) + ",\"written\":" + std::to_string(written) +
            ",\"frames\":" + std::to_string(graph.frames) + ",\"rate\":" + std::to_string(graph.rate) +
            ",\"precision\":" + std::to_string(graph.precision) + ",\"peak\":" + jsonNumber(peak) +
            ",\"channels\":" + std::to_string(channels) + peakMemoryJson(run.memory) + "}");
  return failed == 0 ? 0 : 1;
}

// Runs the whole command and returns its exit status. Options, graph, slices and output paths are
// checked before plug-in hosts are involved or sources loaded, so a mistake there is refused
// before the long work starts.
int runRender(int argc, char** argv) {
  if (argc <= 3) return failWith(kUsage);
  RenderRun run;
  std::string error;
  run.graphPath = argv[2];
  int first = 4;
  if (std::string(argv[3]) == "--deliveries") {
    if (argc == 4) return failWith("--deliveries needs the file that lists them");
    run.listForm = true;
    run.listPath = argv[4];
    if (!readDeliveriesList(run.listPath, run.requests, run.outPaths, error)) return failWith(error);
    first = 5;
  } else {
    run.outPath = argv[3];
  }
  if (!readOptions(argc, argv, first, run, error)) return failWith(error);
  if (!checkDelivery(run.single, "--", error)) return failWith(error);
  Graph graph;
  if (!readGraphFile(run.graphPath, graph, error)) return failWith(error);
  // Set on the graph itself, since that is what the render is given and what the result lines
  // quote.
  if (run.precision != 0) graph.precision = run.precision;
  if (!checkSlice(run.single.settings, graph.frames, error)) return failWith(error);
  for (size_t i = 0; i < run.requests.size(); ++i)
    if (!checkSlice(run.requests[i].settings, graph.frames, error))
      return failWith("delivery " + std::to_string(i + 1) + ": " + error);
  if (!checkOutputs(run, graph, error)) return failWith(error);

  // Plug-in inserts: their lanes are printed for the app to start hosts on.
  std::unique_ptr<RenderInserts> inserts;
  if (renderHasExternalInserts(graph)) {
    inserts = prepareRenderInserts(graph, error, run.hostWait);
    if (inserts == nullptr) return failWith(error);
    printLine("{\"event\":\"lanes\",\"lanes\":" + renderInsertsJson(*inserts) + "}");
  }
  // Prefers the problem recorded in the inserts, when there is one, to the plain failure line;
  // either way the exit status is 1.
  auto failInserts = [&inserts](const std::string& message) {
    if (inserts == nullptr || inserts->problem.reason.empty()) return failWith(message);
    printLine(renderProblemLine(*inserts, message));
    return 1;
  };
  Audio render;
  {
    // Declared in an inner block so that the loaded sources are released before the deliveries ask
    // for memory for their copies.
    std::vector<Source> sources;
    std::vector<SourceCut> cuts;
    if (!loadRenderSources(graph, sources, error, &cuts)) return failWith(error);
    printSourceCuts(cuts);
    // The lanes line must be out before this wait, because the app starts the hosts from it.
    if (inserts != nullptr && (!waitForLaneAttach(*inserts, error) || !checkRenderLatency(*inserts, error))) {
      return failInserts(error);
    }
    RenderProgress progress;
    const bool listForm = run.listForm;
    // Ends at 0.8 for a single file, where deliver's own stages take over, and at 0.5 for a list,
    // which leaves the other half to the deliveries.
    if (run.progress) progress = [listForm](double p) { printProgress(p * (listForm ? 0.5 : 0.8), "render"); };
    if (!renderToAudio(graph, sources, render, error, progress, inserts.get())) return failInserts(error);
  }
  inserts.reset();  // the hosts' lanes close
  if (graph.frames == 0) return failWith("the graph is 0 frames long");
  const double peak = renderPeak(render);
  return run.listForm ? deliveries(run, graph, render, peak) : singleFile(run, graph, render, peak);
}

}  // namespace

const char* renderUsage() { return kUsage; }

int renderCommand(int argc, char** argv) {
  // The steps report their own shortages; this catches any they missed.
  try {
    return runRender(argc, argv);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Unwinding has released what the run held by the time the empty catch blocks fall through to
  // here.
  return failWith("not enough memory to render");
}

std::vector<std::string> writableFormats() {
  // Filled on the first call and kept for the life of the process, so an encoder that appears
  // later is not noticed. C++ guards the initialisation of a static local against concurrent first
  // calls.
  static const std::vector<std::string> formats = [] {
    std::vector<std::string> list;
    std::string reason;
    for (const DeliveryFormatRow& row : kDeliveryFormats)
      if (row.pcm || lossyAvailable(row.format, reason)) list.push_back(row.name);
    return list;
  }();
  return formats;
}

}  // namespace zent::engine
