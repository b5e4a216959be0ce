// The tool's text output: readelf's layout for the symbol table, then the
// other facts of the report, one line each.
#ifndef ZARNET_TOOLS_VDSOINFO_TEXT_OUTPUT_H_
#define ZARNET_TOOLS_VDSOINFO_TEXT_OUTPUT_H_

#include <string>

#include "tools/vdsoinfo/facts.h"

namespace zarnet {
namespace vdsoinfo {

// Text from an image or the command line, made safe for one terminal line:
// control characters and DEL become \xNN, other bytes pass through.
std::string Printable(const char* text);

// Writes `report` to standard output; the symbols row by row as the walk
// goes, so nothing is kept.
void PrintReport(const Report& report);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_TEXT_OUTPUT_H_
