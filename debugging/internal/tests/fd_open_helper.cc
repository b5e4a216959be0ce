// Started by exec from the probe's tests: exits with bit i set when its
// (i+1)-th argument names a descriptor that is open in this program; or,
// given "--count-from N", with the number of open descriptors from N on
// (at most 125), which a program that should inherit none expects to be 0.
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace {

int CountOpenFrom(int first) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int end =
      limit.rlim_cur < 4096 ? static_cast<int>(limit.rlim_cur) : 4096;
  int count = 0;
  for (int fd = first; fd < end; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count < 125 ? count : 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--count-from") == 0) {
    return CountOpenFrom(std::atoi(argv[2]));
  }
  int open_mask = 0;
  for (int i = 1; i < argc && i <= 8; ++i) {
    if (fcntl(std::atoi(argv[i]), F_GETFD) != -1) open_mask |= 1 << (i - 1);
  }
  return open_mask;
}
