// The pages of an ElfFile stay backed by the file, so a file that another
// process cuts short while the tool reads it raises SIGBUS there. This turns
// that fault into the tool's one-line refusal instead of a crash.
#ifndef ZARNET_TOOLS_VDSOINFO_SIGBUS_EXIT_H_
#define ZARNET_TOOLS_VDSOINFO_SIGBUS_EXIT_H_

#include <cstddef>
#include <string>

namespace zarnet {
namespace vdsoinfo {

// From now on a SIGBUS at an address in [begin, begin + size) writes `line`
// (a newline is added) to standard error and exits with `status`; any other
// SIGBUS keeps its default action. Process-wide; the last call wins.
void ExitOnSigbusWithin(const void* begin, size_t size, const std::string& line,
                        int status);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_SIGBUS_EXIT_H_
