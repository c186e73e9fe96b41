// The job command end to end: every failure gives one failure line, exit
// status 1, no output file, and leaves a file already at the output path
// alone; a success line matches the file written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/json/json_write.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs {
namespace {

using test::CommandRun;
using test::runJobCommand;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro when building with AddressSanitizer; the tests that run the command under
// a resource limit skip themselves on it.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// {case}: the folder of one case's job, blob and output; {in}: the inputs' folder and a slash.
std::string fill(std::string text, const std::string& caseDir, const std::string& inputs) {
  // Each replacement restarts the search at the beginning of the text, so a value holding its own
  // key would loop for ever: the folder paths must not contain {case} or {in}. With the inputs'
  // folder at /tmp/t/, "{in}in.wav" becomes "/tmp/t/in.wav".
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{case}", caseDir}, {"{in}", inputs}})
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// True for folders and devices as well as files. stat follows symbolic links, so a link whose
// target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Byte for byte, with no newline translation. A file that cannot be opened reads as empty text,
// not as an error, so comparisons should be against text that is not empty.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the bytes are flushed before a command started on the next line reads them. A
// failed open goes unreported here.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One failing run and the exact sentence it must print. The members with defaults come last, so
// that a case can stop after its error.
struct Bad {
  const char* name;
  const char* job;    // job file text ({in} is the test folder); null writes none
  const char* error;  // ({in} as above)
  // As an empty list stands for the three default paths, a case cannot ask for a run without
  // arguments this way; the "no paths" case passes two empty strings.
  std::vector<std::string> args = {};  // after "job"; empty: job.json blob.bin out.wav
  // Sixteen bytes hold the small arrays the cases describe but not the one meant to overrun: two
  // f64 at offset 8 would end at 8 + 2 * 8 = 24.
  size_t blob = 16;                    // zero bytes in blob.bin
};

// googletest finds this by argument-dependent lookup and names a failing case with it in place of
// a dump of the struct's bytes.
void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }

// Inputs the cases name, written when a case first names them.
struct InputFile {
  // A case asks for the file by writing {in} and this name in its job text.
  const char* name;
  int32_t rate;
  int32_t channels;
  size_t frames;
};

// A path that a case names but this table lacks, such as missing.wav, stays absent. wide.wav has
// one channel more than the 32 a job may make. slow.wav is just long enough: 5593 * 768000 =
// 4,295,424,000 passes 2^32 = 4,294,967,296, while 5592 frames would give 4,294,656,000 and stay
// below it.
constexpr InputFile kInputs[] = {
    {"in.wav", 48000, 2, 4800},
    {"in44.wav", 44100, 2, 4410},
    {"six.wav", 48000, 6, 480},
    {"wide.wav", 48000, 33, 48},
    {"fast.wav", 999983, 1, 100},
    {"slow.wav", 1, 1, 5593},  // more than 2^32 frames at 768 kHz
};

// The cases of one instantiation share a temporary folder: inputs gather in it and are reused,
// while its subfolder "case" is emptied for each case. googletest treats each instantiation below
// as a suite of its own, so set-up and tear-down run once around each group and the next group
// starts with a new folder.
class JobFailures : public ::testing::TestWithParam<Bad> {
 public:
  static void SetUpTestSuite() {
    dir_ = new zent::test::TempDir;
    // Written here because it is no audio and so cannot come from the table of inputs.
    writeText(dir_->path("text.wav"), "not audio");
  }
  static void TearDownTestSuite() { delete dir_; }

 protected:
  // Looks for the inputs by plain text search in the unfilled job text, so it must run on text
  // that still holds {in}. It returns void because ASSERT_TRUE needs that; a failed assertion
  // leaves this function but not the test that called it.
  static void writeInputsOf(const std::string& job) {
    for (const InputFile& input : kInputs) {
      // The prefix {in} keeps one name from matching inside another, and the check for the file
      // lets later cases reuse what an earlier one wrote.
      if (job.find(std::string("{in}") + input.name) == std::string::npos || exists(dir_->path(input.name))) continue;
      // A constant for each channel plus a ramp that repeats after 50 frames: channel 2 at frame
      // 51 is 0.02 + 0.0001 = 0.0201. The largest value, in channel 32 of wide.wav, is 0.3249, so
      // the 16-bit file does not clip.
      const Audio a = test::makeAudio(input.rate, input.channels, input.frames,
                                      [](int c, size_t i) { return 0.01 * c + 1e-4 * (i % 50); });
      std::string error;
      ASSERT_TRUE(writeWav(dir_->path(input.name), a, kWavInt16, kNoDither, 1, error)) << error;
    }
  }
  static zent::test::TempDir* dir_;
};

zent::test::TempDir* JobFailures::dir_ = nullptr;

// Runs each case twice, first with nothing at the output path and then with a file there, and
// compares the whole output text, the output path and the number of files in the folder.
TEST_P(JobFailures, OneLineNoFileExistingFileKept) {
  const Bad& b = GetParam();
  const std::string dir = dir_->path("case");
  // The count of files at the end needs a folder that starts empty, so what the case before left
  // has to go first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  // An empty name gives the folder itself with its slash, which is why the cases write {in} and a
  // file name with nothing between.
  const std::string inputs = dir_->path("");
  if (b.job) writeInputsOf(b.job);
  // A case without job text leaves job.json missing, while blob.bin is written for each case, even
  // one whose arguments name another blob.
  if (b.job) writeText(dir + "/job.json", fill(b.job, dir, inputs));
  writeText(dir + "/blob.bin", std::string(b.blob, '\0'));
  std::vector<std::string> args;
  // The two branches have different value categories, so the result is a temporary list; the
  // range-for keeps it alive until the loop ends.
  for (const std::string& a : b.args.empty() ? std::vector<std::string>{"{case}/job.json", "{case}/blob.bin", "{case}/out.wav"} : b.args)
    args.push_back(fill(a, dir, inputs));
  // With fewer than three arguments no output is named, and the checks then watch the place where
  // the default one would be.
  const std::string out = args.size() >= 3 ? args[2] : dir + "/out.wav";
  const std::string expected = fill(b.error, dir, inputs);

  // The order matters: the pass without a file has to come before the one that plants it, since
  // nothing clears the folder between them.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "with a file at the output path" : "without a file at the output path");
    // For {case}/no/out.wav the parent folder is missing, so no earlier file can be planted and
    // the second pass checks the same as the first.
    const bool canHoldFile = exists(std::filesystem::path(out).parent_path());
    if (existing && canHoldFile) writeText(out, "an earlier file");
    const CommandRun run = runJobCommand(args);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    // The sentence is quoted as JSON here because some hold quotes and backslashes of their own,
    // such as the one about the array a\"b. Comparing the whole text also rules out anything
    // printed before or after the line.
    EXPECT_EQ(run.output, "{\"ok\":false,\"error\":" + jsonQuote(expected) + "}\n");
    if (existing && canHoldFile) {
      EXPECT_EQ(contents(out), "an earlier file");
    } else {
      EXPECT_FALSE(exists(out));
    }
    // Nothing but the files the test made: no temporary left behind.
    size_t files = 0;
    // The entry itself is not used, just counted, hence the attribute against the warning.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
    // With job text and an earlier file this is 1 + 1 + 1 = 3: job.json, blob.bin and out.wav.
    // With no job text and no earlier file it is 1, the blob.
    EXPECT_EQ(files, (b.job ? 1u : 0u) + 1u + (existing && canHoldFile ? 1u : 0u));
  }
}

// Brings its own JSON quotes and joins the neighbouring literals: "[" IN "," IN "]" reads as a
// list naming in.wav twice.
#define IN "\"{in}in.wav\""
#define ARR(body) R"({"kind":"levels","rate":48000,"arrays":{)" body "}}"

// Most of these write no job file, yet the cases with a wrong count of paths or an unknown option
// expect that error and not a missing file: arguments are judged before files are opened. In
// "capital option" a valid --progress comes first, so the check has to go on past it and respect
// case. In "no blob file" the job text is valid, which leaves the blob as the one thing to
// complain about.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, JobFailures,
    ::testing::Values(
        Bad{"two paths", nullptr, "usage: zent-engine job <job.json> <blob.bin> <out.wav> [--progress]",
            {"{case}/job.json", "{case}/blob.bin"}},
        Bad{"no paths", nullptr, "usage: zent-engine job <job.json> <blob.bin> <out.wav> [--progress]", {"", ""}},
        Bad{"capital option", nullptr, "unknown option --Progress",
            {"{case}/job.json", "{case}/blob.bin", "{case}/out.wav", "--progress", "--Progress"}},
        Bad{"short option", nullptr, "unknown option -p", {"{case}/job.json", "{case}/blob.bin", "{case}/out.wav", "-p"}},
        Bad{"no job file", nullptr, "cannot open {case}/job.json: no such file or directory"},
        Bad{"no blob file", R"({"kind":"measure","rate":48000})", "cannot open {case}/none.bin: no such file or directory",
            {"{case}/job.json", "{case}/none.bin", "{case}/out.wav"}},
        Bad{"a folder as job file", nullptr, "cannot open {case}: is a directory", {"{case}", "{case}/blob.bin", "{case}/out.wav"}}));

// These errors carry the job file's path until the text is accepted; the last three concern the
// kind or an input and do not. Byte positions count from 0: {"kind":"measure", is 18 bytes long,
// so the missing member is at byte 18, and in "text after" the x is at byte 32, past a space at
// 31. "array alignment" would fit the blob, 2 + 4 = 6 of 16 bytes, so its offset alone is wrong.
// "unknown kind" also names a missing input, which shows that the kind is looked up before inputs
// are opened.
INSTANTIATE_TEST_SUITE_P(
    JobFile, JobFailures,
    ::testing::Values(
        Bad{"syntax", R"({"kind":"measure",)", "{case}/job.json: a member without a quoted name at byte 18"},
        Bad{"text after", R"({"kind":"measure","rate":48000} x)", "{case}/job.json: text after the value at byte 32"},
        Bad{"not an object", "[]", "{case}/job.json: the job is not an object"},
        Bad{"empty kind", R"({"kind":"","rate":48000})", "{case}/job.json: the job names no kind"},
        Bad{"rate null", R"({"kind":"measure","rate":null})",
            "{case}/job.json: the job's rate is not a whole number from 3000 to 768000"},
        Bad{"inputs null", R"({"kind":"measure","rate":48000,"inputs":null})",
            "{case}/job.json: the job's inputs are not a list of at most 64 files"},
        Bad{"empty input", R"({"kind":"measure","rate":48000,"inputs":[""]})",
            "{case}/job.json: an input of the job is not a file's path"},
        Bad{"input with a NUL", R"({"kind":"measure","rate":48000,"inputs":["{in}in.wav\u0000rest"]})",
            "{case}/job.json: an input of the job is not a file's path"},
        Bad{"params list", R"({"kind":"measure","rate":48000,"params":[]})",
            "{case}/job.json: the job's params are not an object"},
        Bad{"arrays list", R"({"kind":"measure","rate":48000,"arrays":[]})",
            "{case}/job.json: the job's arrays are not an object of at most 64 arrays"},
        Bad{"array number", R"({"kind":"measure","rate":48000,"arrays":{"a\"b":1}})",
            "{case}/job.json: the job's array \"a\\\"b\" is not named and described"},
        Bad{"array type", R"({"kind":"measure","rate":48000,"arrays":{"a":{"type":"i16","offset":0,"length":1}}})",
            "{case}/job.json: the job's array \"a\" is not of type f32, f64, i32 or u8"},
        Bad{"array offset", R"({"kind":"measure","rate":48000,"arrays":{"a":{"type":"u8","offset":-1,"length":1}}})",
            "{case}/job.json: the job's array \"a\" has no whole offset and length"},
        Bad{"array alignment", R"({"kind":"measure","rate":48000,"arrays":{"a":{"type":"i32","offset":2,"length":1}}})",
            "{case}/job.json: the job's array \"a\" starts at an offset that is not a multiple of its element's size"},
        Bad{"array bounds", R"({"kind":"measure","rate":48000,"arrays":{"a":{"type":"f64","offset":8,"length":2}}})",
            "{case}/job.json: the job's array \"a\" runs past the end of the blob"},
        Bad{"array twice",
            R"({"kind":"measure","rate":48000,"arrays":{"a":{"type":"u8","offset":0,"length":1},"a":{"type":"u8","offset":0,"length":1}}})",
            "{case}/job.json: the job's array \"a\" is named twice"},
        Bad{"unknown kind", R"({"kind":"Measure","rate":48000,"inputs":["{in}missing.wav"]})",
            "this engine runs no job of the kind \"Measure\""},
        Bad{"missing input", R"({"kind":"measure","rate":48000,"inputs":[)" IN R"(,"{in}missing.wav"]})",
            "cannot open {in}missing.wav: no such file or directory"},
        Bad{"input not audio", R"({"kind":"measure","rate":48000,"inputs":["{in}text.wav"]})",
            "{in}text.wav: not a WAV or AIFF file"}));

// Each job here passes the checks on the job file and fails later, so its sentence has no job file
// path in front. Several sit just past a bound: 1000001 overview buckets, 33 channels, 5593 frames
// at 1 Hz taken to 768000 Hz. The f32 and f64 inputs the levels cases describe read zeros from the
// 16-byte blob. "levels folds" gives both ends of a range but no peakFold, whereas "levels ranges"
// gives one end only. "src unwritable" names its own arguments to put the output in a missing
// folder.
INSTANTIATE_TEST_SUITE_P(
    Handlers, JobFailures,
    ::testing::Values(
        Bad{"measure two inputs", R"({"kind":"measure","rate":48000,"inputs":[)" IN "," IN "]}",
            "a measurement takes one input"},
        Bad{"measure rate", R"({"kind":"measure","rate":48000,"inputs":["{in}in44.wav"]})",
            "the input is at 44100 Hz, the job at 48000 Hz"},
        Bad{"measure energies", R"({"kind":"measure","rate":48000,"inputs":[)" IN R"(],"params":{"energies":null}})",
            "the job's energies is not true or false"},
        Bad{"src no input", R"({"kind":"src","rate":48000,"params":{"from":44100,"to":48000}})",
            "a rate conversion takes one input"},
        Bad{"src no from", R"({"kind":"src","rate":48000,"inputs":["{in}in44.wav"],"params":{"to":48000}})",
            "the job has no from"},
        Bad{"src no to", R"({"kind":"src","rate":48000,"inputs":["{in}in44.wav"],"params":{"from":44100}})",
            "the job has no to"},
        Bad{"src from text", R"({"kind":"src","rate":48000,"inputs":["{in}in44.wav"],"params":{"from":"44100"}})",
            "the job's from is not a number"},
        Bad{"src from", R"({"kind":"src","rate":48000,"inputs":["{in}in44.wav"],"params":{"from":44100.5,"to":48000}})",
            "the input is at 44100 Hz, not the rate the job converts from"},
        Bad{"src to", R"({"kind":"src","rate":48000,"inputs":["{in}in44.wav"],"params":{"from":44100,"to":96000}})",
            "the job converts to another rate than its own"},
        Bad{"src no bank", R"({"kind":"src","rate":3000,"inputs":["{in}fast.wav"],"params":{"from":999983,"to":3000}})",
            "Zent SRC cannot convert between these rates"},
        Bad{"src too long", R"({"kind":"src","rate":768000,"inputs":["{in}slow.wav"],"params":{"from":1,"to":768000}})",
            "the conversion would make more samples than a channel holds"},
        Bad{"src 33 channels", R"({"kind":"src","rate":44100,"inputs":["{in}wide.wav"],"params":{"from":48000,"to":44100}})",
            "the job made more than 32 channels"},
        Bad{"src unwritable", R"({"kind":"src","rate":44100,"inputs":[)" IN R"(],"params":{"from":48000,"to":44100}})",
            "cannot open {case}/no/out.wav to write: no such file or directory", {"{case}/job.json", "{case}/blob.bin", "{case}/no/out.wav"}},
        Bad{"varispeed two inputs", R"({"kind":"varispeed","rate":48000,"inputs":[)" IN "," IN R"(],"params":{"ratio":1,"outLength":4}})",
            "varispeed takes one input"},
        Bad{"varispeed no ratio", R"({"kind":"varispeed","rate":48000,"inputs":[)" IN R"(],"params":{"outLength":4}})",
            "the job has no ratio"},
        Bad{"varispeed no length", R"({"kind":"varispeed","rate":48000,"inputs":[)" IN R"(],"params":{"ratio":1}})",
            "the job has no outLength"},
        Bad{"varispeed length", R"({"kind":"varispeed","rate":48000,"inputs":[)" IN R"(],"params":{"ratio":1,"outLength":1.5}})",
            "the job's outLength is not a whole number of samples a channel can hold"},
        Bad{"varispeed ratio", R"({"kind":"varispeed","rate":48000,"inputs":[)" IN R"(],"params":{"ratio":-1,"outLength":4}})",
            "varispeed cannot play at this ratio and offset"},
        Bad{"varispeed 33 channels", R"({"kind":"varispeed","rate":48000,"inputs":["{in}wide.wav"],"params":{"ratio":1,"outLength":4}})",
            "the job made more than 32 channels"},
        Bad{"fold two inputs", R"({"kind":"fold","rate":48000,"inputs":["{in}six.wav","{in}six.wav"],"params":{"fold":"mono"}})",
            "a fold takes one input"},
        Bad{"fold not text", R"({"kind":"fold","rate":48000,"inputs":["{in}six.wav"],"params":{"fold":2}})",
            "the job's fold is not a string"},
        Bad{"fold none", R"({"kind":"fold","rate":48000,"inputs":["{in}six.wav"]})", "a fold is to mono or to stereo"},
        Bad{"fold rate", R"({"kind":"fold","rate":44100,"inputs":["{in}six.wav"],"params":{"fold":"mono"}})",
            "the input is at 48000 Hz, not the job's rate"},
        Bad{"fold stereo input", R"({"kind":"fold","rate":48000,"inputs":[)" IN R"(],"params":{"fold":"mono"}})",
            "only audio of more than two channels is folded"},
        Bad{"levels no input", R"({"kind":"levels","rate":48000})", "a measurement of levels takes one input"},
        Bad{"levels rate", R"({"kind":"levels","rate":48000,"inputs":["{in}in44.wav"]})",
            "the input is at 44100 Hz, the job at 48000 Hz"},
        Bad{"levels silent", R"({"kind":"levels","rate":48000,"inputs":[)" IN R"(],"params":{"signal":true,"silent":0}})",
            "the job's silent is not a level above zero"},
        Bad{"levels overview", R"({"kind":"levels","rate":48000,"inputs":[)" IN R"(],"params":{"overview":1000001}})",
            "the job's overview is not a whole number of buckets from 0 to 1,000,000"},
        Bad{"levels ranges", R"({"kind":"levels","rate":48000,"inputs":[)" IN R"(],"arrays":{"peakTo":{"type":"f32","offset":0,"length":1}}})",
            "the job's peakFrom and peakTo are not two lists of one length"},
        Bad{"levels folds",
            R"({"kind":"levels","rate":48000,"inputs":[)" IN R"(],"arrays":{"peakFrom":{"type":"f32","offset":0,"length":1},"peakTo":{"type":"f32","offset":0,"length":1}}})",
            "the job's peakFold is not one fold for each range"},
        Bad{"levels block",
            R"({"kind":"levels","rate":48000,"inputs":[)" IN R"(],"params":{"block":0},"arrays":{"blockFrom":{"type":"f32","offset":0,"length":1},"blockTo":{"type":"f32","offset":0,"length":1}}})",
            "the job's block is not a whole number of frames from 1"},
        Bad{"levels block text", R"({"kind":"levels","rate":48000,"inputs":[)" IN R"(],"params":{"block":"64"}})",
            "the job's block is not a number"}));

// The failure cases above have a blob of zero bytes, which cannot carry this value, so the test
// lays out its own. With offsets aligned to 8, peakFrom is at 0, peakTo at 8 and the one-byte fold
// code 4 at 16.
TEST(JobCommand, AnUnknownFoldCodeFromTheBlob) {
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(48000, 2, 100, [](int, size_t) { return 0.1; });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavFloat32, kNoDither, 1, error)) << error;
  const CommandRun run = test::runJobFiles(dir.path(""), "levels", 48000, "",
                                           {{"peakFrom", "f32", {0}}, {"peakTo", "f32", {5}}, {"peakFold", "u8", {4}}},
                                           {dir.path("in.wav")});
  // The arrays are well formed and of equal length, so the job gets as far as reading the code
  // itself.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "{\"ok\":false,\"error\":\"a range's fold is not one a mono track plays\"}\n");
}

// The command on `args` (after "job") under a shell's resource limit, such
// as "-v 400000" (400 MB of address space; not with AddressSanitizer, which
// reserves its shadow memory up front).
CommandRun runUnder(const std::string& limit, const std::vector<std::string>& args) {
  // The && keeps the command from running without its limit if the shell refuses it. exec puts the
  // engine in the shell's place, so the exit status is the engine's own.
  std::string command = "ulimit " + limit + " && exec '" + zent::test::programPath("zent-engine") + "' job";
  // Single quotes keep spaces and dollar signs literal, but an argument must not contain a single
  // quote itself.
  for (const std::string& arg : args) command += " '" + arg + "'";
  const zent::test::ProgramResult result = zent::test::runProgram("/bin/sh", {"-c", command});
  // The lines are not parsed here, so lines stays empty: callers compare output and must not call
  // last().
  CommandRun run;
  run.status = result.exitStatus;
  run.output = result.output;
  return run;
}

// Memory runs out under an address-space limit.
CommandRun runLimited(const std::string& dir, const std::string& job, const std::vector<uint8_t>& blob) {
  // Callers pass a folder that already ends in a slash; the doubled slash that results names the
  // same file.
  writeText(dir + "/job.json", job);
  writeText(dir + "/blob.bin", std::string(blob.begin(), blob.end()));
  // The shell counts this limit in units of 1024 bytes, so 400000 is 409,600,000 bytes for code,
  // libraries, input and output together.
  return runUnder("-v 400000", {dir + "/job.json", dir + "/blob.bin", dir + "/out.wav"});
}

// The complete output of a failed run, newline included, so an equal comparison also shows that
// nothing else was printed.
std::string failureLine(const std::string& error) { return "{\"ok\":false,\"error\":" + jsonQuote(error) + "}\n"; }

// Exhausts memory in three ways. The first two jobs answer with a sentence of their own kind, the
// third with the general one about "this job".
TEST(JobMemory, ExhaustionIsAFailureLine) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not suit AddressSanitizer";
  zent::test::TempDir dir;
  std::string error;
  // Long enough that the last job below has 100000 one-frame blocks in each range, yet small
  // beside the limit.
  const Audio a = test::makeAudio(48000, 2, 100000, [](int, size_t i) { return 1e-5 * (i % 100); });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavFloat32, kNoDither, 1, error)) << error;
  const std::vector<std::string> inputs{dir.path("in.wav")};

  // 16 GiB of output samples.
  CommandRun run = runLimited(dir.path(""), test::jobText("varispeed", 48000, R"({"ratio":1,"outLength":4294967295})", {}, inputs), {});
  EXPECT_EQ(run.status, 1);
  // 4294967295 is 2^32 - 1. The answer speaks of memory, not of a length a channel cannot hold, so
  // this length still passes the check on outLength.
  EXPECT_EQ(run.output, "{\"ok\":false,\"error\":\"there is not enough memory for this varispeed render\"}\n");
  EXPECT_FALSE(exists(dir.path("out.wav")));

  // 256 times 100000 frames at 3000 Hz: 100 MB of output per channel.
  const Audio slow = test::makeAudio(3000, 2, 100000, [](int, size_t i) { return 1e-3 * (i % 10); });
  // At 3000 Hz, the lowest rate a job may have, so that the step to 768000 Hz multiplies the
  // length by 256.
  ASSERT_TRUE(writeWav(dir.path("slow.wav"), slow, kWavInt16, kNoDither, 1, error)) << error;
  // The job's own rate has to equal "to", or the conversion would be refused for that before any
  // memory is asked for.
  run = runLimited(dir.path(""),
                   test::jobText("src", 768000, R"({"from":3000,"to":768000})", {}, {dir.path("slow.wav")}), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "{\"ok\":false,\"error\":\"there is not enough memory for this conversion\"}\n");

  // 20000 ranges of 100000 one-frame blocks: 2e9 block peaks, caught by the command.
  const std::vector<test::TestArray> ranges{{"blockFrom", "f32", std::vector<double>(20000, 0)},
                                            {"blockTo", "f32", std::vector<double>(20000, 1e9)}};
  // The same list goes to jobText, which describes the offsets, and to layoutBlob, which fills
  // them; two different lists would make the job read the wrong bytes. The blob is small, 2 *
  // 20000 * 4 = 160,000 bytes: it is the result that grows, 20000 * 100000 peaks.
  run = runLimited(dir.path(""), test::jobText("levels", 48000, R"({"block":1})", ranges, inputs), test::layoutBlob(ranges));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "{\"ok\":false,\"error\":\"there is not enough memory for this job\"}\n");
  EXPECT_FALSE(exists(dir.path("out.wav")));
}

// The codec measurement has its own sentence for running out of memory, which must not give way to
// the general one.
TEST(JobMemory, CodecMeasureKeepsItsSentence) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not suit AddressSanitizer";
  zent::test::TempDir dir;
  std::string error;
  // The master brought from 3000 Hz to the codec's 768000 Hz: 200 MB a channel.
  const Audio slow = test::makeAudio(3000, 2, 200000, [](int, size_t i) { return 1e-3 * (i % 10); });
  // Its content does not matter here, just its rate: 200000 master frames * 256 = 51,200,000
  // frames. At 4 bytes a sample, two channels take 409,600,000 bytes, the whole limit, with
  // nothing left for the program.
  const Audio codec = test::makeAudio(768000, 2, 1000, [](int, size_t) { return 0.0; });
  ASSERT_TRUE(writeWav(dir.path("slow.wav"), slow, kWavInt16, kNoDither, 1, error)) << error;
  ASSERT_TRUE(writeWav(dir.path("codec.wav"), codec, kWavFloat32, kNoDither, 1, error)) << error;
  // The order of the inputs counts: the master at the job's rate first, the codec's audio second.
  const CommandRun run = runLimited(
      dir.path(""),
      test::jobText("codec-measure", 3000, R"({"kbps":96})", {}, {dir.path("slow.wav"), dir.path("codec.wav")}), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "{\"ok\":false,\"error\":\"there is not enough memory to measure the codec\"}\n");
  EXPECT_FALSE(exists(dir.path("out.wav")));
}

// One second of audio goes in and one second comes out, so 44100 frames become 48000. The written
// file is then checked three times: by its bytes, by ffprobe and by soxi.
TEST(JobCommand, SuccessLineMatchesTheWrittenFile) {
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(44100, 2, 44100, [](int c, size_t i) { return 0.5 * std::sin(0.01 * i + c); });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavInt16, kNoDither, 1, error)) << error;
  // Success has to replace this file, the reverse of the failure cases, where the same text must
  // survive.
  writeText(dir.path("out.wav"), "an earlier file");
  const CommandRun run =
      test::runJobFiles(dir.path(""), "src", 48000, R"({"from":44100,"to":48000})", {}, {dir.path("in.wav")});
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.output, "{\"ok\":true,\"kind\":\"src\",\"frames\":48000,\"rate\":48000,\"channels\":2}\n");

  // The header of the table: RIFF, 16-byte fmt of format 3, fact, data.
  const std::vector<uint8_t> b = zent::test::readFile(dir.path("out.wav"));
  // The header is 12 bytes of RIFF and WAVE, 24 of fmt, 12 of fact and 8 for the start of data, 56
  // in all. Each frame is 2 channels * 4 bytes. This has to be an ASSERT, since the reads below
  // index into the bytes without a check.
  ASSERT_EQ(b.size(), 56u + 48000u * 8u);
  // The top byte is made unsigned before its shift: as an int, a byte of 128 or more moved up by
  // 24 would run into the sign bit.
  const auto le32 = [&b](size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; };
  const auto le16 = [&b](size_t at) { return uint32_t(b[at] | b[at + 1] << 8); };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // A RIFF size leaves out its own first 8 bytes, so the 56-byte header counts as 48.
  EXPECT_EQ(le32(4), 48000u * 8u + 48u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(16), 16u);
  EXPECT_EQ(le16(20), 3u);
  EXPECT_EQ(le16(22), 2u);
  EXPECT_EQ(le32(24), 48000u);
  // Bytes per second: 48000 frames * 2 channels * 4 bytes.
  EXPECT_EQ(le32(28), 384000u);
  // Bytes per frame across both channels, 2 * 4.
  EXPECT_EQ(le16(32), 8u);
  EXPECT_EQ(le16(34), 32u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "fact");
  EXPECT_EQ(le32(40), 4u);
  // The fact chunk counts frames, not samples over all channels, which would be 96000.
  EXPECT_EQ(le32(44), 48000u);
  EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 52), "data");
  // Equal to the byte rate above because the audio lasts exactly one second.
  EXPECT_EQ(le32(52), 384000u);

  std::string probe;
  // Needs ffprobe installed at this path. The options make it print plain key=value lines, which
  // the searches below rely on.
  ASSERT_TRUE(zent::test::runTool("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                        "stream=codec_name,sample_rate,channels,duration_ts", "-of",
                                                        "default=noprint_wrappers=1", dir.path("out.wav")},
                                  &probe));
  EXPECT_NE(probe.find("codec_name=pcm_f32le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  // For this file the stream's time unit is one frame, so the duration is the frame count.
  EXPECT_NE(probe.find("duration_ts=48000"), std::string::npos) << probe;
  std::string sox;
  ASSERT_TRUE(zent::test::runTool("/usr/bin/soxi", {dir.path("out.wav")}, &sox)) << sox;
  EXPECT_NE(sox.find("48000 samples"), std::string::npos) << sox;
  EXPECT_NE(sox.find("32-bit Floating Point PCM"), std::string::npos) << sox;
}

// A levels job without parameters or arrays asks for no measurement, so its result is an empty
// object, and 0 frames and 0 channels say that no audio was made.
TEST(JobCommand, JobsWithoutAudioWriteNoFile) {
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(48000, 1, 4800, [](int, size_t i) { return 0.25 * std::sin(0.05 * i); });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavFloat32, kNoDither, 1, error)) << error;
  const CommandRun run = test::runJobFiles(dir.path(""), "levels", 48000, "", {}, {dir.path("in.wav")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "{\"ok\":true,\"kind\":\"levels\",\"frames\":0,\"rate\":48000,\"channels\":0,\"result\":{}}\n");
  // The run did get out.wav as its output path, so its absence shows that the command left the
  // path untouched.
  EXPECT_FALSE(exists(dir.path("out.wav")));
}

// Inputs whose data ends before their header says are used as far as they
// go and listed on the result line, by their place among the job's inputs.
TEST(JobCommand, CutShortInputsAreListedOnTheResult) {
  // The last two arguments of each file below are the frames its header declares and the frames
  // really present, as the expected lists repeat them: 24000 and 8000 for cut.wav.
  zent::test::TempDir dir;
  zent::test::writeFile(dir.path("whole.wav"), zent::test::cutShortFile(false, 1, 24000, 24000));
  zent::test::writeFile(dir.path("cut.wav"), zent::test::cutShortFile(false, 1, 24000, 8000));
  // The AIFF reader gets the same check as the WAV one, with counts that differ from the other
  // file's so the two cannot be confused.
  zent::test::writeFile(dir.path("cut.aiff"), zent::test::cutShortFile(true, 2, 4800, 1601));
  const struct {
    const char* kind;
    const char* params;
    std::vector<std::string> inputs;
    std::string cutShort;  // the list's text; empty: no member
  } cases[] = {
      {"levels", "", {"whole.wav"}, ""},
      {"levels", "", {"cut.wav"}, R"([{"input":0,"declaredFrames":24000,"frames":8000}])"},
      {"levels", "", {"cut.aiff"}, R"([{"input":0,"declaredFrames":4800,"frames":1601}])"},
      {"match-eq", R"({"fraction":0.3333})", {"whole.wav", "cut.wav"},
       R"([{"input":1,"declaredFrames":24000,"frames":8000}])"},
      {"match-eq", R"({"fraction":0.3333})", {"cut.wav", "cut.wav"},
       R"([{"input":0,"declaredFrames":24000,"frames":8000},{"input":1,"declaredFrames":24000,"frames":8000}])"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> inputs;
    // The table holds bare names because the temporary folder is not known until the test runs.
    for (const std::string& name : c.inputs) inputs.push_back(dir.path(name));
    // The job runs at 48000 Hz and levels refuses another input rate, so the files made above have
    // to be at 48000 Hz too.
    const CommandRun run = test::runJobFiles(dir.path(""), c.kind, 48000, c.params, {}, inputs);
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    // The leading comma ties the search to a member that follows another one.
    const size_t at = run.output.find(",\"cutShort\":");
    if (c.cutShort.empty()) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      // The list comes last, after the kind's result.
      EXPECT_NE(jsonMember(run.last(), "result"), nullptr);
      // Comparing through to the closing brace and newline shows that nothing comes after the
      // list. If the list is missing, substr throws and googletest reports the test as failed.
      EXPECT_EQ(run.output.substr(at), ",\"cutShort\":" + c.cutShort + "}\n");
    }
  }
}

// The job's float audio (here a codec preview's) that cannot be written says
// why, in the system's words.
TEST(JobCommand, AnOutputThatCannotBeWrittenNamesTheCause) {
  // Each output path below fails for a different reason, and the sentence has to carry the
  // system's text for it.
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(48000, 2, 4800, [](int c, size_t i) { return 0.25 * std::sin(0.05 * i + c); });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavInt16, kNoDither, 1, error)) << error;
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  writeText(dir.path("job.json"), R"({"kind":"transcode","rate":48000,"inputs":[")" + dir.path("in.wav") +
                                      R"("],"params":{"codec":"opus","kbps":96}})");
  // The job describes no arrays, so an empty blob is enough.
  writeText(dir.path("blob.bin"), "");
  std::filesystem::create_directory(dir.path("folder"));
  const struct {
    std::string out;
    const char* cause;
  } cases[] = {
      {dir.path("none/out.wav"), "no such file or directory"},
      {dir.path("in.wav/out.wav"), "not a directory"},
      {dir.path("folder"), "is a directory"},
      {"/dev/full", "no space left on device"},
  };
  for (const auto& c : cases) {
    // /dev/full can be opened but refuses each write as if the disk were full. A system without it
    // skips this case.
    if (c.out == "/dev/full" && !exists(c.out)) continue;
    // Called directly because runJobFiles fixes the output at out.wav in the folder, and the
    // output path is what varies here.
    const CommandRun run = runJobCommand({dir.path("job.json"), dir.path("blob.bin"), c.out});
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_EQ(run.output, "{\"ok\":false,\"error\":\"could not write the job's audio: " + std::string(c.cause) + "\"}\n")
        << c.out;
  }
  // A default-constructed directory_iterator is the end iterator, so equality means the folder is
  // still empty: no temporary was left inside it.
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path("folder")), std::filesystem::directory_iterator());
}

// Ten seconds of input give the conversion time to report fractions between its start and its end.
TEST(JobCommand, ProgressLinesRiseToOneBeforeTheResult) {
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(44100, 2, 441000, [](int, size_t i) { return 0.25 * std::sin(0.05 * i); });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavFloat32, kNoDither, 1, error)) << error;
  // The option is given twice to show that a repeat is accepted and does not double the lines:
  // doubled values would fail the strict rise below.
  const CommandRun run = test::runJobFiles(dir.path(""), "src", 48000, R"({"from":44100,"to":48000})", {},
                                           {dir.path("in.wav")}, {"--progress", "--progress"});
  ASSERT_EQ(run.status, 0) << run.output;
  // At least three progress lines and the result: 0, something in between, and 1.
  ASSERT_GE(run.lines.size(), 4u);
  // Below the first expected value, so that 0 passes the strict comparison in the loop.
  double last = -1;
  // Stops before the final line, which is the result and has no progress. Adding to i instead of
  // subtracting from the size avoids wrapping round on an empty list.
  for (size_t i = 0; i + 1 < run.lines.size(); ++i) {
    const JsonValue* p = jsonMember(run.lines[i], "progress");
    const JsonValue* stage = jsonMember(run.lines[i], "stage");
    // Checked with ASSERT because the lines after it read through these pointers.
    ASSERT_TRUE(p && stage && stage->text == "job") << i;
    EXPECT_GT(p->number, last);
    last = p->number;
  }
  EXPECT_EQ(jsonMember(run.lines[0], "progress")->number, 0);
  EXPECT_EQ(last, 1);
  // The parsed values cannot show how the numbers were written, so the text with its two decimals
  // is checked here.
  EXPECT_NE(run.output.find("{\"progress\":0.00,\"stage\":\"job\"}\n"), std::string::npos);
  // The last progress line has to be directly followed by the result line.
  EXPECT_NE(run.output.find("{\"progress\":1.00,\"stage\":\"job\"}\n{\"ok\":true"), std::string::npos);
}

// An output that names a file the job reads, however the path spells it, is
// refused for every kind before any input is read, and that file is kept.
TEST(JobCommand, AnOutputOverAFileTheJobReadsIsRefused) {
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(44100, 2, 441, [](int c, size_t i) { return 0.1 * c + 1e-3 * (i % 7); });
  const std::string in = dir.path("in.wav"), job = dir.path("job.json"), blob = dir.path("blob.bin");
  ASSERT_TRUE(writeWav(in, a, kWavInt16, kNoDither, 1, error)) << error;
  writeText(blob, std::string(16, '\0'));
  // Resolving this link leads back to in.wav, so a comparison of resolved paths would find the
  // clash.
  ASSERT_EQ(::symlink(in.c_str(), dir.path("link.wav").c_str()), 0);
  // A hard link is an equal second name: neither its text nor resolving it leads to in.wav, so the
  // clash shows only in the identity of the file itself.
  ASSERT_EQ(::link(in.c_str(), dir.path("hard.wav").c_str()), 0);
  ASSERT_EQ(::link(blob.c_str(), dir.path("hard.bin").c_str()), 0);
  const std::string src = R"({"from":44100,"to":48000})";
  struct Clash {
    const char* name;
    const char* kind;
    std::string params;
    std::vector<std::string> inputs;
    std::string out;
    std::string what;  // "<what> <path>" in the sentence
  };
  const Clash cases[] = {
      {"the input", "src", src, {in}, in, "input " + in},
      {"a spelling with ./", "src", src, {in}, dir.path("./in.wav"), "input " + in},
      {"a symbolic link", "src", src, {in}, dir.path("link.wav"), "input " + in},
      {"a hard link, a kind that writes no audio", "levels", "", {in}, dir.path("hard.wav"), "input " + in},
      {"before an input that cannot be read", "measure", "", {dir.path("missing.wav"), dir.path("link.wav")}, in,
       "input " + dir.path("link.wav")},
      {"the job file", "src", src, {in}, job, "job file " + job},
      {"the blob file by a hard link", "measure", "", {in}, dir.path("hard.bin"), "blob file " + blob},
  };
  // Most of these jobs would fail for another reason if they got further: in.wav is at 44100 Hz
  // while the levels and measure jobs run at 48000, and one measure job has two inputs. The
  // overwrite sentence must come before all of that.
  for (const Clash& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the contents are read below, since in one case the output is the job file
    // itself and this line changes it.
    writeText(job, test::jobText(c.kind, 48000, c.params, {}, c.inputs));
    const std::string before = contents(c.out);
    const CommandRun run = test::runJobCommand({job, blob, c.out});
    EXPECT_EQ(run.status, 1);
    // The sentence names the input as the job spells it: in the case with missing.wav the output
    // is in.wav, but the clash is reported for link.wav.
    EXPECT_EQ(run.output, failureLine(c.out + " would overwrite the " + c.what + ": write the job's audio to another file"));
    // Reading follows links, so for link.wav this compares the bytes of in.wav behind it.
    EXPECT_EQ(contents(c.out), before);
  }
  // A device is not replaced: /dev/null may stand for the blob and the output.
  writeText(job, test::jobText("measure", 44100, "", {}, {in}));
  // The one run here that must succeed, hence a job at the input's own 44100 Hz. Read as a blob,
  // /dev/null is empty, which suits a job without arrays.
  const CommandRun run = test::runJobCommand({job, "/dev/null", "/dev/null"});
  EXPECT_EQ(run.status, 0) << run.output;
}

// The job file and the blob are read with a bound: a device that never ends
// is refused at 256 MiB (within an address space that a whole read would
// exhaust), a regular file from its size before anything is read.
TEST(JobCommand, EndlessAndOversizedFilesAreRefusedAtTheirBound) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not suit AddressSanitizer";
  zent::test::TempDir dir;
  const std::string job = dir.path("job.json"), blob = dir.path("blob.bin"), out = dir.path("out.wav");
  // This job has no input and could not succeed, so the expected sentences also show that both
  // files are read before the handler runs.
  writeText(job, R"({"kind":"levels","rate":48000})");
  writeText(blob, "");
  // The endless device stands first in the job file's place, then in the blob's. The first element
  // spells out its type so that the braced list can be deduced.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/dev/zero", blob, out}, {job, "/dev/zero", out}}) {
    // About 819 million bytes, some three times the 256 MiB bound: room for a buffer that grows up
    // to the bound, but not for reading on without end.
    const CommandRun run = runUnder("-v 800000", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, failureLine("/dev/zero is larger than 256 MiB"));
  }
  // Sparse files: a job file past 256 MiB, a blob past any machine's memory.
  writeText(dir.path("big.json"), "");
  // One byte past the bound, 268,435,457. Growing a file this way leaves a hole, so on file
  // systems with sparse files it takes almost no disk space.
  std::filesystem::resize_file(dir.path("big.json"), (uint64_t{256} << 20) + 1);
  writeText(dir.path("huge.bin"), "");
  // 4 TiB. The file system has to allow a file of this length, even though nearly nothing is
  // stored.
  std::filesystem::resize_file(dir.path("huge.bin"), uint64_t{1} << 42);
  // No resource limit is needed from here on, because these files are refused from their size.
  CommandRun run = test::runJobCommand({dir.path("big.json"), blob, out});
  EXPECT_EQ(run.output, failureLine(dir.path("big.json") + " is larger than 256 MiB"));
  run = test::runJobCommand({job, dir.path("huge.bin"), out});
  // A regular blob is held against memory, not against the 256 MiB bound that applies to the job
  // file and to devices.
  EXPECT_EQ(run.output, failureLine("there is not enough memory to read " + dir.path("huge.bin")));
  EXPECT_FALSE(exists(out));
}

// The machine's physical memory read independently of the engine, in bytes.
double machineMemory() {
  // Reads a name and a number at a time and relies on MemTotal being the first entry: the unit
  // after the number is not consumed, so a second round would stop the loop. The file counts in
  // units of 1024 bytes.
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  double kib = 0;
  while (meminfo >> name >> kib)
    if (name == "MemTotal:") return kib * 1024;
  // Where there is no such file, the answer 0 makes the caller skip none of its cases, since each
  // asks for more than 0 bytes.
  return 0;
}

// The arrays of one clip of input 0 from the mix's start, `duration` seconds long.
std::vector<test::TestArray> oneClip(double duration) {
  // One clip means one element in each array, so the arrays all have length 1. The zeros below put
  // the clip at the start of input 0, and a speed of 1 plays it unchanged.
  std::vector<test::TestArray> arrays;
  for (const char* name : {"source", "origin", "start", "gain", "fadeIn", "fadeOut", "fadeInShape", "fadeOutShape",
                           "fold"})
    arrays.push_back({name, "f64", {0}});
  arrays.push_back({"speed", "f64", {1}});
  arrays.push_back({"duration", "f64", {duration}});
  return arrays;
}

// Outputs whose float samples alone are more than the machine holds are
// refused before anything is allocated. A data limit, which the memory check
// does not read, only stands guard over the machine.
TEST(JobMemory, ParametersAskingForMoreThanTheMachineHolds) {
  if (kSanitized) GTEST_SKIP() << "a data limit does not suit AddressSanitizer";
  zent::test::TempDir dir;
  std::string error;
  // 32 channels is the most a job may make, which multiplies the varispeed request as far as it
  // goes.
  const Audio wide = test::makeAudio(48000, 32, 480, [](int c, size_t i) { return 1e-3 * c + 1e-5 * i; });
  ASSERT_TRUE(writeWav(dir.path("wide.wav"), wide, kWavFloat32, kNoDither, 1, error)) << error;
  const std::vector<std::string> inputs{dir.path("wide.wav")};
  const std::vector<test::TestArray> clip = oneClip(1);
  // The second pair matches the input's length of 480 frames.
  const std::vector<test::TestArray> anchors{{"anchors", "f64", {0, 0, 480, 480}}};
  struct Ask {
    std::string job;
    std::vector<test::TestArray> arrays;
    double floats;  // the output's, or the stretch's before it reads back
    const char* error;
  };
  // The mix reaches the same length through seconds: 89478.4853 * 48000 = 4,294,967,294.4 frames.
  // In the stretch, a pitch of 16 multiplies the intermediate audio, not the output.
  const Ask asks[] = {
      {test::jobText("varispeed", 48000, R"({"ratio":1,"outLength":4294967295})", {}, inputs), {}, 32 * 4294967295.0,
       "there is not enough memory for this varispeed render"},
      {test::jobText("mix-clips", 48000, R"({"start":0,"end":89478.4853})", clip, inputs), clip, 2 * 4294967295.0,
       "there is not enough memory for this mix"},
      {test::jobText("stretch", 48000, R"({"sampleRate":48000,"outLength":4294967295,"pitch":16})", anchors, inputs),
       anchors, 2 * 16 * 4294967295.0, "there is not enough memory for this stretch"},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.error);
    // At 4 bytes a float the mix needs about 34 GB and the other two about 550 GB each, so a
    // machine with 64 GB skips the mix and still runs the rest. The products are doubles, so they
    // cannot overflow.
    if (a.floats * 4 <= machineMemory()) continue;  // a machine that holds them
    writeText(dir.path("job.json"), a.job);
    const std::vector<uint8_t> blob = test::layoutBlob(a.arrays);
    writeText(dir.path("blob.bin"), std::string(blob.begin(), blob.end()));
    // About 1 GB of data: if the refusal failed to come, the allocation would fail here and not
    // drain the machine.
    const CommandRun run = runUnder("-d 1000000", {dir.path("job.json"), dir.path("blob.bin"), dir.path("out.wav")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, failureLine(a.error));
    EXPECT_FALSE(exists(dir.path("out.wav")));
  }
}

// The same under an address-space limit the parameters' buffers would pass.
TEST(JobMemory, ParametersAskingForMoreThanTheAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not suit AddressSanitizer";
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(48000, 2, 4800, [](int c, size_t i) { return 1e-3 * c + 1e-5 * (i % 100); });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavFloat32, kNoDither, 1, error)) << error;
  const std::vector<std::string> inputs{dir.path("in.wav")};
  // 0.1 seconds at 48000 Hz is 4800 frames, the whole input.
  const std::vector<test::TestArray> clip = oneClip(0.1);
  // 2 x 150,000,000 floats of mix (1.2 GB) and 2 x 100,000,000 of stretch.
  CommandRun run = runLimited(dir.path(""), test::jobText("mix-clips", 48000, R"({"start":0,"end":3125})", clip, inputs),
                              test::layoutBlob(clip));
  // 3125 seconds * 48000 = 150,000,000 frames. Many machines could hold this, so it is the limit
  // of about 410 MB that has to be noticed.
  EXPECT_EQ(run.output, failureLine("there is not enough memory for this mix"));
  const std::vector<test::TestArray> anchors{{"anchors", "f64", {0, 0, 4800, 4800}}};
  run = runLimited(dir.path(""),
                   test::jobText("stretch", 48000, R"({"sampleRate":48000,"outLength":100000000})", anchors, inputs),
                   test::layoutBlob(anchors));
  // 2 * 100,000,000 floats are 800 MB, about twice the limit.
  EXPECT_EQ(run.output, failureLine("there is not enough memory for this stretch"));
  EXPECT_FALSE(exists(dir.path("out.wav")));
}

// Weights that are not finite numbers are a damaged model file, for both
// kinds that read one.
TEST(JobCommand, WeightsThatAreNotNumbersAreADamagedModel) {
  // The model files here have a readable header and the right number of bytes; just one value is
  // wrong, so the answer has to come from looking at the weights.
  zent::test::TempDir dir;
  std::string error;
  const Audio a = test::makeAudio(44100, 2, 4410, [](int c, size_t i) { return 0.1 * std::sin(0.01 * i + c); });
  ASSERT_TRUE(writeWav(dir.path("in.wav"), a, kWavFloat32, kNoDither, 1, error)) << error;
  struct Model {
    const char* kind;
    const char* id;
    const char* sentence;
  };
  for (const Model& m : {Model{"stemvane-model", "spleeter-4stems-1", "Stemvane's 4-stem model file is damaged (download it again)"},
                         Model{"voxolve", "deepfilternet3-1", "Voxolve's model file is damaged (download it again)"}}) {
    // Infinities of both signs are tried beside NaN because a test for NaN alone, such as
    // comparing a value with itself, would let them through.
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
      SCOPED_TRACE(std::string(m.kind) + " " + std::to_string(bad));
      // The bad weight sits between two ordinary ones, so a check of the first or last value would
      // miss it.
      const float weights[3] = {0.5f, bad, 1.0f};
      // The shape [3] at offset 0 matches the 3 * 4 = 12 bytes written, which rules out a wrong
      // size as the cause. The file is written anew for each bad value.
      zent::test::writeWeightsBytes(dir.path("model.bin"),
                                    std::string(R"({"model":")") + m.id + R"(","tensors":[{"name":"w","shape":[3],"offset":0}]})",
                                    std::string(reinterpret_cast<const char*>(weights), sizeof weights));
      const CommandRun run = test::runJobFiles(dir.path(""), m.kind, 44100, R"({"model":")" + dir.path("model.bin") + "\"}",
                                               {}, {dir.path("in.wav")});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.output, failureLine(m.sentence));
    }
  }
}

// The text runs from the opening of the list to its closing bracket, so a kind that is added,
// removed or moved in the table fails this test until the list here is changed to match.
TEST(JobCommand, VersionListsEveryKindInTableOrder) {
  const zent::test::ProgramResult result = zent::test::runProgram(zent::test::programPath("zent-engine"), {"--version"});
  EXPECT_NE(result.output.find(
                "\"jobs\":[\"measure\",\"src\",\"varispeed\",\"stretch\",\"tune-render\",\"mix-clips\",\"pre-print\","
                "\"analyse\",\"key\",\"pitch\",\"thirds\",\"match-eq\",\"analyse-mix\",\"codec-measure\",\"transcode\","
                "\"fold\",\"levels\",\"stemvane\",\"stemvane-model\",\"stemvane-kit\",\"hits\",\"repair\",\"voxolve\","
                "\"spectral\",\"vocal-fix\"]"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace zent::engine::jobs
