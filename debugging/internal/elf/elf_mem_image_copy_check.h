// CheckElfMemImage over memory of this process that may not be mapped at
// all: every read is a copy through process_vm_readv, which fails where a
// load would fault, so no layout of the memory at `base` can make the check
// fault. For the vDSO discovery, which must not trust what the auxiliary
// vector names. Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_ELF_MEM_IMAGE_COPY_CHECK_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_ELF_MEM_IMAGE_COPY_CHECK_H_

#include "debugging/internal/elf_mem_image_check.h"

namespace zarnet {
namespace debugging_internal {

// The verdict and reason of CheckElfMemImage as if the ranges were all of
// the process's readable memory. `*refused` is set when the kernel refused
// process_vm_readv itself (ENOSYS, or EPERM from a seccomp filter): every
// read then failed, and the verdict says nothing about the image. Makes
// system calls; no heap, no lock, async-signal-safe.
ElfImageCheck CheckElfMemImageByCopy(const void* base, bool* refused);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_ELF_MEM_IMAGE_COPY_CHECK_H_
