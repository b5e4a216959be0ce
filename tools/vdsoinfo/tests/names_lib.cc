// A shared object whose symbol names are not plain ASCII: one in UTF-8 and
// one with a byte that no UTF-8 text holds. The names come from asm labels,
// as no C++ identifier can spell the second. It also keeps an older,
// hidden version of one symbol beside the default one (readelf's @ and @@).
extern "C" {

__attribute__((visibility("default"))) int names_utf8() __asm__("caf\xc3\xa9");
int names_utf8() { return 1; }

__attribute__((visibility("default"))) int names_invalid() __asm__(
    "bad\xff"
    "name");
int names_invalid() { return 2; }

__attribute__((visibility("default"))) int names_old() { return 3; }
__attribute__((visibility("default"))) int names_new() { return 4; }
__asm__(".symver names_old, names_versioned@NAMES_0.9");
__asm__(".symver names_new, names_versioned@@NAMES_1.0");

}  // extern "C"
