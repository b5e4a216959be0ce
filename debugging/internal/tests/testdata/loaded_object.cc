// A small shared object that the tests load and unload: a function with an
// alias, a symbol of size 0, data, and code that no dynamic symbol covers.
extern "C" {

// Local code between the exported functions: addresses no symbol covers.
static int __attribute__((noinline, used)) LoadedObjectLocal(int a) {
  return a * 3 + 1;
}

__attribute__((visibility("default"), noinline)) int LoadedObjectAdd(int a,
                                                                     int b) {
  return LoadedObjectLocal(a) + b;
}

__attribute__((visibility("default"))) int LoadedObjectAlias(int a, int b)
    __attribute__((alias("LoadedObjectAdd")));

__attribute__((visibility("default"))) int loaded_object_data[64] = {1, 2, 3};

}  // extern "C"

// A label of size 0, as assembly code often has.
asm(".pushsection .text\n"
    ".globl LoadedObjectMarker\n"
    ".type LoadedObjectMarker, @function\n"
    "LoadedObjectMarker:\n"
    "  nop\n"
    "  ret\n"
    ".popsection\n");
