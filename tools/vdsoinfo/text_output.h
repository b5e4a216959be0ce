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

// --lookup's one line (without its newline): the function's demangled name,
// else its name, and the offset into it ("name + 0x10"); "??" when no
// function covers the address.
std::string LookupLine(const FunctionFacts& function);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_TEXT_OUTPUT_H_
