/*
 * Formats through a fixed stack buffer that vsnprintf bounds and terminates, so no result can
 * overrun it.
 */
#include "tools/vdsoinfo/string_printf.h"

#include <cstdarg>
#include <cstdio>

namespace zarnet {
namespace vdsoinfo {

std::string StringPrintf(const char* format, ...) {
  char text[256] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

}  // namespace vdsoinfo
}  // namespace zarnet
