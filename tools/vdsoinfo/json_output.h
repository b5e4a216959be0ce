// The tool's --json output: one object with the same members in both modes,
// null where a mode has no such fact (documented in vdsoinfo(1)).
#ifndef ZARNET_TOOLS_VDSOINFO_JSON_OUTPUT_H_
#define ZARNET_TOOLS_VDSOINFO_JSON_OUTPUT_H_

#include "tools/vdsoinfo/facts.h"

namespace zarnet {
namespace vdsoinfo {

// Raised when a member changes meaning or goes away; new members keep it.
constexpr int kJsonSchemaVersion = 1;

// Writes `report` to standard output as one line; the symbols go out one
// by one as the walk goes.
void WriteJsonReport(const Report& report);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_JSON_OUTPUT_H_
