// What a bounded check of an ELF image in memory decides, for either view
// (CheckElfMemImage for ElfMemImage, CheckDynamicSymbols for
// DynamicSymbols): whether the view may read the image, and when not, why,
// in one line.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_IMAGE_CHECK_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_IMAGE_CHECK_H_

#include <cstdint>

#include "debugging/internal/readable_range.h"

namespace zarnet {
namespace debugging_internal {

// The struct keeps release 1.0's name, which CheckElfMemImage has returned
// since then (a type renamed under it is an ABI change to the tools that
// compare ABIs).
struct ElfMemImageCheck {
  enum class Verdict {
    kPresent,  // Safe: the view finds the image present.
    kAbsent,   // Safe: the view finds it absent (`reason` says why).
    kUnsafe,   // Not to be viewed (`reason` says why).
  };

  // The budget of version-chain steps, about a hundred milliseconds.
  static constexpr uint64_t kMaxVersionChainSteps = uint64_t{1} << 24;

  Verdict verdict;
  // One line without a newline, NUL-terminated; "" for kPresent.
  char reason[160];
};

// The result of both checks, by a name that belongs to neither view.
using ElfImageCheck = ElfMemImageCheck;

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_IMAGE_CHECK_H_
