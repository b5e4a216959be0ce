// An object that only a plug-in needs: loaded with the plug-in, unloaded
// with it.
extern "C" __attribute__((visibility("default"), noinline)) int
LoadedDependencyFunction(int a) {
  return a * 5 + 2;
}
