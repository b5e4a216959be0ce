// A shared object whose dynamic table holds what NameAddress() must tell
// apart: C++ names (namespaces, overloads, a template), a C function with a
// weak alias, a function that encloses a smaller one which ends before the
// rest of it, a label of size 0, and local code no dynamic symbol covers.
namespace named {

struct Shape {
  int sides;
};

__attribute__((visibility("default"), noinline)) int Perimeter(const Shape& s,
                                                               int length) {
  return s.sides * length;
}

__attribute__((visibility("default"), noinline)) int Perimeter(int sides) {
  return sides * 2 + 1;
}

template <typename T>
__attribute__((visibility("default"), noinline)) T Twice(T value) {
  return value + value;
}
template __attribute__((visibility("default"))) long Twice<long>(long);

}  // namespace named

extern "C" {

static int __attribute__((noinline, used)) NamedLocal(int a) {
  return a * 5 + 3;
}

__attribute__((visibility("default"), noinline)) int NamedPlain(int a) {
  return NamedLocal(a) + 1;
}

__attribute__((visibility("default"), weak)) int NamedWeakAlias(int a)
    __attribute__((alias("NamedPlain")));

}  // extern "C"

// NamedOuter spans 64 bytes and encloses NamedInner (bytes 16 to 24), so
// that its bytes 24 to 64 belong to NamedOuter again; NamedLabel has size 0.
asm(".pushsection .text\n"
    ".balign 64\n"
    ".globl NamedOuter\n"
    ".type NamedOuter, @function\n"
    "NamedOuter:\n"
    "  .fill 16, 1, 0x90\n"
    ".globl NamedInner\n"
    ".type NamedInner, @function\n"
    "NamedInner:\n"
    "  .fill 8, 1, 0x90\n"
    ".size NamedInner, 8\n"
    "  .fill 39, 1, 0x90\n"
    "  ret\n"
    ".size NamedOuter, 64\n"
    ".globl NamedLabel\n"
    ".type NamedLabel, @function\n"
    "NamedLabel:\n"
    "  ret\n"
    ".popsection\n");
