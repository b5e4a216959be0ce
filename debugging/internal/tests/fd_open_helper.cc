// Started by exec from the probe's tests: exits with bit i set when its
// (i+1)-th argument names a descriptor that is open in this program.
#include <fcntl.h>

#include <cstdlib>

int main(int argc, char** argv) {
  int open_mask = 0;
  for (int i = 1; i < argc && i <= 8; ++i) {
    if (fcntl(std::atoi(argv[i]), F_GETFD) != -1) open_mask |= 1 << (i - 1);
  }
  return open_mask;
}
