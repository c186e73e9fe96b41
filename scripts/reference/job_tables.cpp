// The job kinds, in the order of the version line's "jobs" list, and the
// example job file of each.
#include <fstream>
#include <sstream>

#include "engine/jobs/jobs.h"
#include "scripts/reference/markdown.h"
#include "scripts/reference/tables.h"
#include "shared/json/json.h"

namespace zent::reference {

bool printJobKinds(std::span<const std::string>, std::string& out, std::string&) {
  header(out, {"Kind", "Example", "Runs in this build"});
  for (const engine::jobs::JobKind& kind : engine::jobs::jobKinds()) {
    const std::string name = kind.name;
    // The kind's name serves as both the page anchor and the example's file name, so renaming a
    // kind means renaming its example file too.
    row(out, {"[" + code(name) + "](#" + name + ")", "[examples/jobs/" + name + ".json](../examples/jobs/" + name + ".json)",
              kind.handler ? "yes" : "no"});
  }
  return true;
}

bool printJobExample(std::span<const std::string> args, std::string& out, std::string& error) {
  const std::string& kind = args[0];
  // Only a known kind gets past this point, so the path below is built from names in the engine's
  // own list.
  if (!engine::jobs::findJobKind(kind)) {
    error = kind + " is not a job kind of this engine";
    return false;
  }
  const std::string file = "examples/jobs/" + kind + ".json";
  std::ifstream in(std::string(ZENT_SOURCE_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  JsonValue job;
  std::string parseError;
  // A file that did not open leaves `in` failed, and the || then skips the parser. parseError
  // stays empty and the message ends at the file name; a parse failure adds its reason after a
  // colon.
  if (!in || !parseJson(text.str().data(), text.str().size(), job, parseError)) {
    error = "cannot read " + file + (parseError.empty() ? "" : ": " + parseError);
    return false;
  }
  // Catches an example copied from another kind whose "kind" member was not changed.
  const JsonValue* named = jsonMember(job, "kind");
  if (!named || named->kind != JsonValue::String || named->text != kind) {
    error = file + " is not a job of the kind " + kind;
    return false;
  }
  // A job with an "arrays" member is shown with a data file, KIND.bin; one without it gets
  // /dev/null in that argument's place.
  const std::string blob = jsonMember(job, "arrays") ? kind + ".bin" : "/dev/null";
  out += "Example, [" + file + "](../" + file + "), run in the inputs folder:\n\n";
  // The four leading spaces make this line a Markdown code block.
  out += "    zent-engine job $ZENT/" + file + " " + blob + " " + kind + ".wav\n\n";
  // The closing fence follows the file's text directly, so the example has to end in a newline for
  // the fence to stand on its own line.
  out += "```json\n" + text.str() + "```\n";
  return true;
}

}  // namespace zent::reference
