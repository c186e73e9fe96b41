// A plug-in's shared object checked against its own ELF headers before the
// system's loader opens it. The loader maps every segment as the program
// headers give it, and touching a mapped page that lies wholly past the end
// of the file ends the process by SIGBUS: a file cut short (a half-copied
// plug-in) would take the host down with no answer. The check reads the
// headers with plain reads and refuses a file whose program header table,
// segments, section header table or sections reach past its end.
//
// A file that cannot be opened, or that is no little-endian ELF object of 32
// or 64 bits with headers of the standard sizes, passes: the loader refuses
// it safely with its own reason. The file can still change between the check
// and the loader's open; the check catches a file that is already short.
// Main thread (scan and LOAD); no state.
#pragma once

#include <string>

namespace zent::host {

// False with `reason` when the file is shorter than its headers describe:
// "<path> is cut short: it holds N bytes of the M its ELF headers describe".
bool sharedObjectIsWhole(const std::string& path, std::string& reason);

}  // namespace zent::host
