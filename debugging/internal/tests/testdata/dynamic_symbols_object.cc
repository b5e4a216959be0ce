// A shared object for the DynamicSymbols tests, built twice: with a GNU
// hash table only and the version script beside this file
// (ZARNET_DS_VERSIONED: one function at two versions, the older hidden),
// and with a SysV hash table only and no version script. Both have what
// dladdr's rule must tell apart: an alias, a symbol of size 0, gaps between
// symbols (a local function), an IFUNC, thread-local, weak and data
// symbols, and an import from the C library.
#include <cstddef>
#include <cstring>

namespace {

// Local: its bytes lie between exported functions and belong to no
// dynamic symbol.
__attribute__((noinline)) int Twice(int x) { return 2 * x; }

int IfuncTarget(int x) { return x + 40; }

}  // namespace

extern "C" {

int zarnet_ds_plain(int x) { return Twice(x) + x; }
int zarnet_ds_alias(int x) __attribute__((alias("zarnet_ds_plain")));

__attribute__((weak)) int zarnet_ds_weak(int x) { return Twice(x) - 1; }

size_t zarnet_ds_length(const char* s) { return std::strlen(s); }

int zarnet_ds_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
int zarnet_ds_more_data[3] = {9, 10, 11};

thread_local int zarnet_ds_tls = 5;

// Resolves zarnet_ds_ifunc; a view reports this resolver's address.
using IfuncType = int (*)(int);
IfuncType zarnet_ds_resolve() { return &IfuncTarget; }
int zarnet_ds_ifunc(int x) __attribute__((ifunc("zarnet_ds_resolve")));

#ifdef ZARNET_DS_VERSIONED
int zarnet_ds_v1(int x) { return x + 1; }
int zarnet_ds_v2(int x) { return x + 2; }
__asm__(".symver zarnet_ds_v1, zarnet_ds_versioned@ZARNET_DS_1.0");
__asm__(".symver zarnet_ds_v2, zarnet_ds_versioned@@ZARNET_DS_2.0");
#endif

}  // extern "C"

// A data label of size 0 (no .size), between two words.
__asm__(
    ".pushsection .data\n"
    ".balign 8\n"
    ".quad 0x1111\n"
    ".globl zarnet_ds_marker\n"
    ".type zarnet_ds_marker, @object\n"
    "zarnet_ds_marker:\n"
    ".quad 0x2222\n"
    ".popsection\n");
