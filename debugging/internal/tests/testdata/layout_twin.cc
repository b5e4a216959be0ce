// Objects built from this source with sonames of one length and a function
// name of one length (ZARNET_TWIN_FUNCTION) have the same layout, so that
// one may be loaded where another was: their dynamic sections are
// byte-identical, or differ only where their link options differ.
extern "C" {

__attribute__((visibility("default"), noinline)) int ZARNET_TWIN_FUNCTION(
    int a) {
  return a * 7 + 3;
}

__attribute__((visibility("default"))) int twin_data[16] = {1, 2, 3};

}  // extern "C"
