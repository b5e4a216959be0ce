// The call chain of unwind_fixture.cc, compiled with frame pointers.
#define ZARNET_FIXTURE_NAME UnwindFixtureDescendWithFramePointers
#define ZARNET_FIXTURE_WITH_FRAME_POINTERS
#include "debugging/internal/tests/unwind/testdata/unwind_fixture.cc"  // NOLINT
