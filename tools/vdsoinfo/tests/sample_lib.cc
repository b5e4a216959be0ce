// A shared object for the tool's tests: versioned functions (one version with
// a parent, so its definition has two entries), initialised data and bss
// both inside the data segment's last file page and beyond it.
extern "C" {

__attribute__((visibility("default"))) int sample_add(int a, int b) {
  return a + b;
}
__attribute__((visibility("default"))) int sample_mul(int a, int b) {
  return a * b;
}

__attribute__((visibility("default"))) int sample_data[4] = {5, 6, 7, 8};
// Lies right behind sample_data, in the page that the file also backs.
__attribute__((visibility("default"))) int sample_bss_small[16];
// Spans several pages that only anonymous memory backs.
__attribute__((visibility("default"))) int sample_bss_large[8192];

}  // extern "C"
