// Decides, before an ElfMemImage is built over an image, whether the view
// would find it present, absent, or would read outside the image or stop the
// process. ElfMemImage trusts the image it is given, so a file named on the
// command line must pass this check first.
#ifndef ZARNET_TOOLS_VDSOINFO_IMAGE_CHECK_H_
#define ZARNET_TOOLS_VDSOINFO_IMAGE_CHECK_H_

#include <string>

#include "tools/vdsoinfo/image_window.h"

namespace zarnet {
namespace vdsoinfo {

struct ImageVerdict {
  enum class Kind {
    kPresent,  // Safe to view; the view will find the image present.
    kAbsent,   // Safe to view; the view will find it absent (see `reason`).
    kInvalid,  // Not safe to view (see `reason`).
  };
  Kind kind;
  std::string reason;  // One line; empty for kPresent.
};

// Reads only readable memory of `window`: the ELF header at its base, the
// program headers, the dynamic section, the hash table's chain count, the
// symbol and version tables, the version definition chain and every string
// the view's walk will read.
ImageVerdict CheckImage(const ImageWindow& window);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_IMAGE_CHECK_H_
