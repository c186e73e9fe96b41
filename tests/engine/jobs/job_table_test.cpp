// Every kind of the job table has its example job file, whose "kind" is
// that kind, and every example names a kind of the table; the examples run
// (scripts/examples.sh) and the reference (docs/jobs.md) take both from here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/jobs/jobs.h"
#include "shared/json/json.h"
#include "tests/support/run_program.h"

namespace zent::engine::jobs {
namespace {

std::string examples() { return zent::test::sourceDir() + "/examples/jobs"; }

TEST(JobTable, EveryKindHasItsExample) {
  for (const JobKind& kind : jobKinds()) {
    SCOPED_TRACE(kind.name);
    std::ifstream file(examples() + "/" + kind.name + ".json");
    ASSERT_TRUE(file) << "no examples/jobs/" << kind.name << ".json";
    std::stringstream text;
    text << file.rdbuf();
    JsonValue job;
    std::string error;
    ASSERT_TRUE(parseJson(text.str().data(), text.str().size(), job, error)) << error;
    const JsonValue* named = jsonMember(job, "kind", 4);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->text, kind.name);
  }
}

TEST(JobTable, EveryExampleIsOfAKind) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(examples())) {
    if (entry.path().extension() == ".json") files.insert(entry.path().stem().string());
  }
  std::set<std::string> kinds;
  for (const JobKind& kind : jobKinds()) kinds.insert(kind.name);
  EXPECT_EQ(files, kinds);
}

}  // namespace
}  // namespace zent::engine::jobs
