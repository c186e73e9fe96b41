// The job sub-command and its table of job kinds.
#pragma once

#include <string>
#include <vector>

namespace zent::engine::jobs {

// zent-engine job ...: argc/argv exactly as main got them.
int jobCommand(int argc, char** argv);

// The names of the job kinds in the order of the job table.
std::vector<std::string> jobKindNames();

}  // namespace zent::engine::jobs
