// A module whose initial-exec TLS block of ZARNET_FILLER_BYTES takes that
// much of the loader's static TLS surplus when it is loaded by dlopen: the
// late-dlopen test loads such modules until nothing is left.
#include <cstddef>

alignas(8) __attribute__((
    tls_model("initial-exec"))) thread_local char zarnet_static_tls_filler
    [ZARNET_FILLER_BYTES];

// The one reference that makes the loader place the block at load time.
extern "C" __attribute__((visibility("default"))) char*
ZarnetStaticTlsFiller() {
  return zarnet_static_tls_filler;
}
