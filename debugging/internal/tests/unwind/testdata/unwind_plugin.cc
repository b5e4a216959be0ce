// A module that the tests load and unload.
extern "C" __attribute__((visibility("default"))) int UnwindPluginFunction(
    int x) {
  return x * 5 + 3;
}
