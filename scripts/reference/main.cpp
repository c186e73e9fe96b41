// reference-tables NAME [ARG...]: prints one generated block of the docs.
// reference-tables --list: the names, with the arguments each takes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scripts/reference/tables.h"

// Exit codes: 0 when the block or list was printed, 1 when the table itself reported a failure, 2
// for a wrong call (no name, an unknown name or a wrong number of arguments).
int main(int argc, char** argv) {
  using namespace zent::reference;
  if (argc < 2) {
    std::fprintf(stderr, "usage: reference-tables --list | reference-tables NAME [ARG...]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--list") == 0) {
    for (const Table& table : tables()) std::printf("%s %s\n", table.name, table.arguments);
    return 0;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const Table& table : tables()) {
    if (std::strcmp(argv[1], table.name) != 0) continue;
    size_t words = 0;
    // Counts the starts of words: a character that is not a space, at the beginning or after a
    // space. "A B" gives 2 and "" gives 0. The test for the beginning comes first so that c[-1] is
    // not read there.
    for (const char* c = table.arguments; *c != 0; ++c) words += (*c != ' ' && (c == table.arguments || c[-1] == ' ')) ? 1 : 0;
    if (args.size() != words) {
      std::fprintf(stderr, "reference-tables %s: takes %zu arguments (%s)\n", argv[1], words, table.arguments);
      return 2;
    }
    std::string out;
    std::string error;
    const bool ok = table.print(args, out, error);
    // Written even when the table failed, so stdout may hold a partial table; the exit code tells
    // whether it is good.
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!ok) std::fprintf(stderr, "reference-tables %s: %s\n", argv[1], error.c_str());
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "reference-tables: no table named %s (see --list)\n", argv[1]);
  return 2;
}
