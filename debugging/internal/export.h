// Marks the declarations that libdebugging_internal exports; everything else
// in the shared object has hidden visibility. A static build (ZARNET_STATIC,
// defined by the build and by the installed package files) exports nothing
// itself, so that a program that links the archive into a shared object of
// its own keeps that object's exports to its own choice.
#ifndef ZARNET_DEBUGGING_INTERNAL_EXPORT_H_
#define ZARNET_DEBUGGING_INTERNAL_EXPORT_H_

#ifdef ZARNET_STATIC
#define ZARNET_DEBUGGING_EXPORT
#else
#define ZARNET_DEBUGGING_EXPORT __attribute__((visibility("default")))
#endif

#endif  // ZARNET_DEBUGGING_INTERNAL_EXPORT_H_
