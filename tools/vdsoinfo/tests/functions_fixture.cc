// A program whose functions only its .symtab names: static, internal and
// exported ones, linked without -rdynamic, so that its dynamic symbols hold
// none of them. vdsoinfo's function lookup is checked against nm and
// addr2line over this file, over a stripped copy of it with a debug file,
// and over a build without a build-id, which the library matches with the
// file by its read-only segments' first bytes.
#include <cstdio>

// 128 KiB of code and of read-only data that no symbol covers, so that the
// read-only segment after the text begins 64 KiB and more away from the
// pages that vdsoinfo's check reads (the headers, the dynamic section).
asm(".pushsection .text\n.space 131072, 0xcc\n.popsection");
asm(".pushsection .rodata\n.space 131072, 0\n.popsection");

static int __attribute__((noinline)) FixtureStaticHelper(int x) {
  return x * 3 + 1;
}

namespace {
int __attribute__((noinline)) FixtureInternalHelper(int x) {
  return FixtureStaticHelper(x) - 2;
}
}  // namespace

namespace fixture {
int __attribute__((noinline)) Exported(int x) {
  return FixtureInternalHelper(x) + 5;
}
}  // namespace fixture

extern "C" int __attribute__((noinline)) fixture_c_function(int x) {
  return fixture::Exported(x) * 2;
}

int main(int argc, char**) {
  std::printf("%d\n", fixture_c_function(argc));
  return 0;
}
