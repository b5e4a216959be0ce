// A program whose functions only its .symtab names: static, internal and
// exported ones, linked without -rdynamic, so that its dynamic symbols hold
// none of them. vdsoinfo's function lookup is checked against nm and
// addr2line over this file, over a stripped copy of it with a debug file,
// and over a build without a build-id.
#include <cstdio>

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
