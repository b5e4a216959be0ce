// Started by exec from the probe's tests: exits with bit i set when its
// (i+1)-th argument names a descriptor that is open in this program; or,
// given "--count-between FIRST END", with the number of open descriptors in
// [FIRST, END) (at most 125), which a program that should inherit none
// there expects to be 0.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>

namespace {

int CountOpen(int first, int end) {
  int count = 0;
  for (int fd = first; fd < end; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count < 125 ? count : 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--count-between") == 0) {
    return CountOpen(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  int open_mask = 0;
  for (int i = 1; i < argc && i <= 8; ++i) {
    if (fcntl(std::atoi(argv[i]), F_GETFD) != -1) open_mask |= 1 << (i - 1);
  }
  return open_mask;
}
