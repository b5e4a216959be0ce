// printf-style formatting into a std::string, for the tool's messages.
#ifndef ZARNET_TOOLS_VDSOINFO_STRING_PRINTF_H_
#define ZARNET_TOOLS_VDSOINFO_STRING_PRINTF_H_

#include <string>

namespace zarnet {
namespace vdsoinfo {

// Messages longer than 255 bytes are cut.
std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_STRING_PRINTF_H_
