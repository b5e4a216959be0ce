// Marks the declarations that libdebugging_internal exports; everything else
// in the shared object has hidden visibility.
#ifndef ZARNET_DEBUGGING_INTERNAL_EXPORT_H_
#define ZARNET_DEBUGGING_INTERNAL_EXPORT_H_

#define ZARNET_DEBUGGING_EXPORT __attribute__((visibility("default")))

#endif  // ZARNET_DEBUGGING_INTERNAL_EXPORT_H_
