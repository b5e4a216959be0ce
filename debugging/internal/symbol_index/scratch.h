// Growable arrays for Refresh()'s work, mapped rather than taken from the
// heap: Refresh() allocates nothing from the heap itself (a heap profiler
// may call it from its own allocation hooks). Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SCRATCH_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SCRATCH_H_

#include <cstddef>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

// Zeroed bytes, unmapped at destruction.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Makes room for `bytes` in all, keeping the bytes so far: false when
  // the mapping cannot grow (the old bytes stay).
  bool Reserve(size_t bytes);
  void* data() const { return data_; }

  template <typename T>
  T* As() const {
    return static_cast<T*>(data_);
  }

 private:
  void* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SCRATCH_H_
