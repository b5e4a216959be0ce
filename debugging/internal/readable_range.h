// The memory that a bounded check may read: the caller names it, range by
// range, and the check reads nothing else.
#ifndef ZARNET_DEBUGGING_INTERNAL_READABLE_RANGE_H_
#define ZARNET_DEBUGGING_INTERNAL_READABLE_RANGE_H_

#include <cstddef>

namespace zarnet {
namespace debugging_internal {

// [start, start + size) of this process's memory that may be read.
struct ReadableRange {
  const void* start;
  size_t size;
};

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_READABLE_RANGE_H_
