// peak_rss OUT PROGRAM [ARG]...: runs PROGRAM as its child, writes the
// child's peak resident set in bytes to OUT, and ends as the child ended.
// A child's peak counts the process it was forked from, so the tests fork
// the tool from this small program rather than from themselves.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const unsigned seconds = alarm(0);  // An alarm is not inherited by fork.
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 125;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 125;
  std::fprintf(out, "%ld\n", usage.ru_maxrss * 1024L);
  if (std::fclose(out) != 0) return 125;
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
