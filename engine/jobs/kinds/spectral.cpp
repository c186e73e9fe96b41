// "spectral": the view (a matrix of levels over time and log frequency) or an
// edit of a selection of boxes, brush strokes and lasso outlines.
#include <cmath>

#include "engine/jobs/jobs.h"
#include "engine/jobs/spectral/spectral_edit.h"
#include "engine/jobs/spectral/spectral_view.h"

namespace zent::engine::jobs {

namespace {

using spectral::EditOperation;

constexpr const char* kPrefix = "a spectral ";
constexpr const char* kRunsForward = "a spectral view runs forward, from a sample to a later one";

// Checks the request, then puts the matrix in out.channels as one float channel. out.audio gets
// only its rate.
bool runView(const Job& job, const std::vector<std::vector<float>>& channels, JobOutput& out, std::string& error) {
  // The default range is the whole input. If that has no samples, `from` and `to` are both 0 and
  // the check for a forward range refuses the job.
  const double length = channels.empty() ? 0 : double(channels[0].size());
  const double nyquist = job.rate / 2.0;
  double from = 0, to = length, columns = 1, rows = 1, low = 20, high = nyquist;
  if (!numberParam(job, "from", 0, from, error) || !numberParam(job, "to", length, to, error) ||
      !rangedParam(job, kPrefix, "columns", 1, 1, 4096, columns, error) ||
      !rangedParam(job, kPrefix, "rows", 1, 1, 2048, rows, error) || !numberParam(job, "low", 20, low, error) ||
      !numberParam(job, "high", nyquist, high, error)) {
    return false;
  }
  // Written as !(to > from), so equal ends fail as well. Neither end is compared with the input's
  // length here, so a range that begins before the audio or ends after it goes on to
  // computeSpectralView.
  if (!std::isfinite(from) || !std::isfinite(to) || !(to > from)) {
    error = kRunsForward;
    return false;
  }
  // With this and the ranges above, the casts to int32_t below are exact.
  if (columns != std::floor(columns) || rows != std::floor(rows)) {
    error = "a spectral view's columns and rows are whole numbers";
    return false;
  }
  // The lower edge must be above 0 because the rows lie on a log scale, which has no place for 0
  // Hz. The upper edge may equal half the rate: at 48000 Hz, 24000 passes.
  if (!std::isfinite(low) || !std::isfinite(high) || !(low > 0) || !(high > low) || high > nyquist) {
    error = "a spectral view's frequencies rise from above 0 Hz to half the rate at most";
    return false;
  }
  spectral::ViewRequest request;
  request.from = from;
  request.to = to;
  request.columns = int32_t(columns);
  request.rows = int32_t(rows);
  request.low = low;
  request.high = high;
  out.audio.rate = job.rate;
  // One float per cell. The largest view, 4096 by 2048, comes to 33554432 bytes.
  requireRoom(columns * rows * sizeof(float));
  out.channels.push_back(spectral::computeSpectralView(channels, request, job.progress, job.rate));
  out.result = "{\"columns\":" + std::to_string(request.columns) + ",\"rows\":" + std::to_string(request.rows) + "}";
  return true;
}

// Reads the parameters, then the selection, then asks for room, and only then edits, so a bad
// request fails before the costly work.
bool runEdit(const Job& job, const std::vector<std::vector<float>>& channels, JobOutput& out, std::string& error) {
  std::string operation = "paint-out", output = "clean";
  double amount = 20, strength = 1;
  if (!stringParam(job, "operation", "paint-out", operation, error) ||
      !rangedParam(job, kPrefix, "amount", 20, 0, 60, amount, error) ||
      !rangedParam(job, kPrefix, "strength", 1, 0, 1, strength, error) ||
      !stringParam(job, "output", "clean", output, error)) {
    return false;
  }
  // The default covers "paint-out", so the last branch below is reached only with some other,
  // unknown name.
  EditOperation code = EditOperation::PaintOut;
  if (operation == "turn-down") {
    code = EditOperation::TurnDown;
  } else if (operation == "replace") {
    code = EditOperation::Replace;
  } else if (operation != "paint-out") {
    error = "a spectral edit is turn-down, replace or paint-out";
    return false;
  }
  if (output != "clean" && output != "removed" && output != "both") {
    error = "a spectral edit's output is clean, removed or both";
    return false;
  }
  const JobArray* shapesArray = findArray(job, "shapes");
  // Type 1 marks an f64 array. A missing array and one of another type get the same message.
  if (!shapesArray || shapesArray->type != 1) {
    error = "a spectral edit takes its selection as the array shapes (f64)";
    return false;
  }
  std::vector<spectral::SpectralShape> shapes;
  // The parser is handed `error` and supplies the message itself when the selection is refused.
  if (!spectral::parseSpectralSelection(shapesArray->f64, shapes, error)) return false;
  // The flags are clean, then removed. Each is the negation of the other's name, so "both" sets
  // the two of them. This relies on the check above having let through only the three known words.
  const spectral::EditOutputs outputs{output != "removed", output != "clean"};
  // The clean and removed channels asked for, in double, and the floats the
  // command writes from them; the edit asks for its own buffers as it goes.
  const double made = (outputs.clean ? 1 : 0) + (outputs.removed ? 1 : 0);
  // For "both" on one minute of stereo at 48000 Hz this is 2 * 2 * 2880000 = 11520000 samples, and
  // at 8 + 4 bytes each the request is 138240000 bytes.
  const double samples = made * double(channels.size()) * double(channels[0].size());
  requireRoom(samples * (sizeof(double) + sizeof(float)));
  spectral::EditResult result =
      spectral::editSpectralSelection(shapes, channels, code, job.progress, job.rate, amount, strength, outputs);
  out.audio.rate = job.rate;
  // Clean channels come before removed ones. With "both" on a stereo input, channels 0 and 1 are
  // clean, and 2 and 3 are what was taken out.
  if (output != "removed") {
    for (auto& channel : result.clean) out.audio.channels.push_back(std::move(channel));
  }
  if (output != "clean") {
    for (auto& channel : result.removed) out.audio.channels.push_back(std::move(channel));
  }
  out.result = "{\"from\":" + std::to_string(result.from) + ",\"to\":" + std::to_string(result.to) +
               ",\"frames\":" + std::to_string(result.frames) +
               ",\"unreferenced\":" + std::to_string(result.unreferenced) + "}";
  return true;
}

}  // namespace

// Checks the input and the mode, then leaves the other parameters to the view or the edit.
bool runSpectral(const Job& job, JobOutput& out, std::string& error) {
  if (!checkMonoOrStereoInput(job, "a spectral job takes one input",
                              "a spectral job takes one or two channels", error)) {
    return false;
  }
  std::string mode = "view";
  if (!stringParam(job, "mode", "view", mode, error)) return false;
  if (mode != "view" && mode != "edit") {
    error = "a spectral job's mode is view or edit";
    return false;
  }
  // Reading the input as floats happens inside the guard too, so running out of memory there gives
  // this sentence as well.
  return catchingMemory("there is not enough memory for this spectral job", error, [&] {
    job.progress(0);
    const std::vector<std::vector<float>> channels = inputChannels(job, 0);
    const bool done = mode == "view" ? runView(job, channels, out, error) : runEdit(job, channels, out, error);
    // Progress reaches 1 only on success. A parameter refused inside runView or runEdit returns
    // false with its own message, after progress 0 has been reported.
    if (done) job.progress(1);
    return done;
  });
}

}  // namespace zent::engine::jobs
