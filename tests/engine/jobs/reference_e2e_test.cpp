// Runs the job reference tests against the built engine, one test class per
// case: jobs_reference_test.py (ffmpeg, BS.1770's K-weighting and its 5.1
// figure, numpy),
// measuring_reference_test.py (scipy, numpy, ffmpeg, an Opus round trip) and
// clip_reference_test.py (numpy), analyse_reference_test.py (numpy) and
// key_reference_test.py (numpy, Krumhansl-Kessler profiles) and
// stemvane_reference_test.py (numpy), stemvane_model_reference_test.py
// (numpy, torch), stemvane_kit_reference_test.py (synthetic drums) and
// tune_render_reference_test.py (numpy), spectral_reference_test.py (numpy),
// vocal_fix_reference_test.py (numpy, scipy) and ../voice/repair_reference_test.py
// (numpy).
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

// The script path is relative to tests/engine/jobs. The name does two jobs: it is handed to the
// script to select the class, and it becomes the suffix of the test's name. It must therefore
// match the Python class exactly, hold only letters, digits and underscores, and be unique across
// all scripts, not just within its own.
struct ScriptClass {
  const char* script;
  const char* name;
};

// Being parameterised, each Python class is a test of its own here: it can be filtered by name,
// and it passes or fails without hiding the others.
class JobReferences : public ::testing::TestWithParam<ScriptClass> {};

// The verdict rests on the script's exit status alone. Nothing in its output is parsed, so a
// script has to exit with a value other than 0 when a check fails.
TEST_P(JobReferences, Pass) {
  // The path starts at the source directory, so the working directory of the test program does not
  // matter. An entry may climb out of the jobs folder: "../voice/repair_reference_test.py"
  // resolves to tests/engine/voice/repair_reference_test.py.
  const std::string script = zent::test::sourceDir() + "/tests/engine/jobs/" + GetParam().script;
  // The interpreter is given by its full path, so a Python found elsewhere, such as in an active
  // virtual environment, is not the one that runs; the modules the scripts import have to be
  // installed for this one. ZENT_ENGINE tells the script which engine binary to run, so that it
  // measures the one from this build.
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, GetParam().name}, {},
                             {"ZENT_ENGINE=" + zent::test::programPath("zent-engine")});
  // EXPECT rather than ASSERT, so that the print below still happens after a failure. Both output
  // streams are attached to the message, since a Python traceback goes to the error stream.
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  // The output is shown for passing runs too, which keeps whatever the script printed in the test
  // log. It goes through "%s" because a percent sign in it would otherwise be read as a format.
  std::printf("%s", result.output.c_str());
}

// A new class in one of the scripts is not run by this suite until it has a row here. Each row
// starts its script afresh, so the five classes of jobs_reference_test.py mean five separate runs.
// The full test name joins these parts, as in Classes/JobReferences.Pass/Measure.
INSTANTIATE_TEST_SUITE_P(Classes, JobReferences,
                         ::testing::Values(ScriptClass{"jobs_reference_test.py", "Measure"},
                                           ScriptClass{"jobs_reference_test.py", "Resample"},
                                           ScriptClass{"jobs_reference_test.py", "FoldAndLevels"},
                                           ScriptClass{"jobs_reference_test.py", "InputChannels"},
                                           ScriptClass{"jobs_reference_test.py", "SurroundLoudness"},
                                           ScriptClass{"measuring_reference_test.py", "Analyser"},
                                           ScriptClass{"measuring_reference_test.py", "Thirds"},
                                           ScriptClass{"measuring_reference_test.py", "MatchEq"},
                                           ScriptClass{"measuring_reference_test.py", "AnalyseMix"},
                                           ScriptClass{"measuring_reference_test.py", "CodecMeasure"},
                                           ScriptClass{"clip_reference_test.py", "Stretch"},
                                           ScriptClass{"clip_reference_test.py", "MixClips"},
                                           ScriptClass{"analyse_reference_test.py", "Transients"},
                                           ScriptClass{"analyse_reference_test.py", "QuickTempo"},
                                           ScriptClass{"analyse_reference_test.py", "Texts"},
                                           ScriptClass{"analyse_reference_test.py", "Messages"},
                                           ScriptClass{"analyse_reference_test.py", "Progress"},
                                           ScriptClass{"analyse_reference_test.py", "TempoHead"},
                                           ScriptClass{"analyse_reference_test.py", "TempoReading"},
                                           ScriptClass{"key_reference_test.py", "Progressions"},
                                           ScriptClass{"key_reference_test.py", "Tones"},
                                           ScriptClass{"key_reference_test.py", "KeyMessages"},
                                           ScriptClass{"stemvane_reference_test.py", "Stemvane"},
                                           ScriptClass{"stemvane_reference_test.py", "Hits"},
                                           ScriptClass{"stemvane_reference_test.py", "StemvaneMessages"},
                                           ScriptClass{"stemvane_model_reference_test.py", "StemvaneModelChecks"},
                                           ScriptClass{"stemvane_model_reference_test.py", "StemvaneModelPaths"},
                                           ScriptClass{"tune_render_reference_test.py", "TuneRenderMessages"},
                                           ScriptClass{"tune_render_reference_test.py", "TuneRenderPitch"},
                                           ScriptClass{"pitch_reference_test.py", "PitchMessages"},
                                           ScriptClass{"pitch_reference_test.py", "PitchMelody"},
                                           ScriptClass{"pitch_reference_test.py", "PitchSounds"},
                                           ScriptClass{"stemvane_kit_reference_test.py", "StemvaneKitChecks"},
                                           ScriptClass{"stemvane_kit_reference_test.py", "StemvaneKitDrums"},
                                           ScriptClass{"spectral_reference_test.py", "SpectralMessages"},
                                           ScriptClass{"spectral_reference_test.py", "SpectralView"},
                                           ScriptClass{"spectral_reference_test.py", "SpectralEdit"},
                                           ScriptClass{"spectral_reference_test.py", "SpectralBounds"},
                                           ScriptClass{"vocal_fix_reference_test.py", "VocalFixMessages"},
                                           ScriptClass{"vocal_fix_reference_test.py", "VocalFixPaths"},
                                           ScriptClass{"../voice/repair_reference_test.py", "RepairMessages"},
                                           ScriptClass{"../voice/repair_reference_test.py", "RepairProfile"},
                                           ScriptClass{"../voice/repair_reference_test.py", "RepairClean"},
                                           ScriptClass{"../voice/repair_reference_test.py", "RepairHum"},
                                           ScriptClass{"../voice/repair_reference_test.py", "RepairHumRemoval"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
