// A shared object with every kind of function a symbol table lists: static,
// in an anonymous namespace, hidden, global with global, weak and local
// aliases, one of size 0 and an IFUNC. ZARNET_SF_VARIANT makes another build
// of it (other code, so another build-id).
#ifndef ZARNET_SF_VARIANT
#define ZARNET_SF_VARIANT 0
#endif

namespace {
__attribute__((noinline, used)) int AnonymousFunction(int x) {
  return x * 7 + ZARNET_SF_VARIANT;
}
}  // namespace

__attribute__((noinline, used)) static int StaticFunction(int x) {
  return AnonymousFunction(x) * 3;
}

extern "C" {
__attribute__((visibility("hidden"), noinline)) int zarnet_sf_hidden(int x) {
  return StaticFunction(x) - 1;
}

int zarnet_sf_global(int x) { return zarnet_sf_hidden(x) + 2; }
int zarnet_sf_global_alias(int) __attribute__((alias("zarnet_sf_global")));
int zarnet_sf_weak_alias(int) __attribute__((weak, alias("zarnet_sf_global")));
// Hidden, which the link makes local: clang would mangle a static one.
__attribute__((visibility("hidden"))) int zarnet_sf_local_alias(int)
    __attribute__((alias("zarnet_sf_global")));

// A function symbol without a size, as hand-written assembly leaves it.
__asm__(
    ".text\n"
    ".globl zarnet_sf_sizeless\n"
    ".type zarnet_sf_sizeless, @function\n"
    "zarnet_sf_sizeless:\n"
    "  ret\n");

// Hidden rather than static: clang finds an ifunc's resolver by its
// symbol name, which it mangles for a static one. The link makes it local.
__attribute__((visibility("hidden"))) int (*zarnet_sf_resolve(void))(int) {
  return zarnet_sf_global;
}
int zarnet_sf_ifunc(int) __attribute__((ifunc("zarnet_sf_resolve")));
}
