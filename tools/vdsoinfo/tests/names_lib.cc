// A shared object whose symbol names are not plain ASCII: one in UTF-8 and
// one with a byte that no UTF-8 text holds. The names come from asm labels,
// as no C++ identifier can spell the second.
extern "C" {

__attribute__((visibility("default"))) int names_utf8() __asm__("caf\xc3\xa9");
int names_utf8() { return 1; }

__attribute__((visibility("default"))) int names_invalid() __asm__(
    "bad\xff"
    "name");
int names_invalid() { return 2; }

}  // extern "C"
