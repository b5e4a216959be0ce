// Call chains for the unwinder's tests and benchmark: through the program,
// a shared library (this one) and a C-library callback (qsort).
#ifndef ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_TESTDATA_UNWIND_FIXTURE_H_
#define ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_TESTDATA_UNWIND_FIXTURE_H_

extern "C" {

// Calls `at_bottom(argument)` under `depth` frames of this library's own,
// which a qsort comparison of the C library enters.
typedef void (*UnwindFixtureCallback)(void* argument);
__attribute__((visibility("default"))) void UnwindFixtureDescend(
    int depth, UnwindFixtureCallback at_bottom, void* argument);

// The same chain built with frame pointers in every frame of the library.
__attribute__((visibility("default"))) void
UnwindFixtureDescendWithFramePointers(int depth,
                                      UnwindFixtureCallback at_bottom,
                                      void* argument);

// Spins for `iterations` rounds through small functions without frame
// pointers (frameless leaves, prologues and epilogues that push and pop)
// and clock_gettime in the vDSO: code for a sampling signal to land in.
__attribute__((visibility("default"))) long UnwindFixtureSpin(long iterations);

}  // extern "C"

#endif  // ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_TESTDATA_UNWIND_FIXTURE_H_
