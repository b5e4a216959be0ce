// The probe beside the system calls it is made of. The bare one-byte
// write+read round trip on a pipe of the benchmark's own is the floor for a
// readable address, the EFAULT write for an unreadable one; the ratio of the
// probe to its floor is the cost of the tag, the pipe check and the rest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "debugging/internal/address_is_readable.h"

namespace {

using zarnet::debugging_internal::AddressIsReadable;

// The benchmark's own pipe, shaped like the probe's (one page).
struct OwnPipe {
  OwnPipe() {
    if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    fcntl(fds[0], F_SETPIPE_SZ, 4096);
  }
  ~OwnPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

void BM_Probe_Readable(benchmark::State& state) {
  const int local = 0;
  for (auto _ : state) benchmark::DoNotOptimize(AddressIsReadable(&local));
}
BENCHMARK(BM_Probe_Readable);

// Where the kernel refuses the pid tag's wipe-on-fork page, each probe asks
// getpid instead of loading the cached tag: the probe as it is then.
void BM_Probe_Readable_GetpidPerProbe(benchmark::State& state) {
  const int local = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getpid());
    benchmark::DoNotOptimize(AddressIsReadable(&local));
  }
}
BENCHMARK(BM_Probe_Readable_GetpidPerProbe);

void BM_Bare_WriteRead(benchmark::State& state) {
  const OwnPipe own;
  const char byte = 1;
  char sink = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_write, own.fds[1], &byte, 1));
    benchmark::DoNotOptimize(read(own.fds[0], &sink, 1));
  }
}
BENCHMARK(BM_Bare_WriteRead);

void BM_Probe_Unreadable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AddressIsReadable(nullptr));
}
BENCHMARK(BM_Probe_Unreadable);

void BM_Bare_EfaultWrite(benchmark::State& state) {
  const OwnPipe own;
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_write, own.fds[1], nullptr, 1));
  }
}
BENCHMARK(BM_Bare_EfaultWrite);

// The parts beyond the floor, one by one.
void BM_Part_Getpid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getpid());
}
BENCHMARK(BM_Part_Getpid);

void BM_Part_GetPipeSize_Libc(benchmark::State& state) {
  const OwnPipe own;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fcntl(own.fds[0], F_GETPIPE_SZ));
  }
}
BENCHMARK(BM_Part_GetPipeSize_Libc);

void BM_Part_GetPipeSize_Syscall(benchmark::State& state) {
  const OwnPipe own;
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_fcntl, own.fds[0], F_GETPIPE_SZ));
  }
}
BENCHMARK(BM_Part_GetPipeSize_Syscall);

// The system calls of one probe on a readable address, made back to back
// (the one check of the read-write file, the write, the drain): what the
// probe costs beyond them is its own code.
void BM_Part_AllCallsOfAProbe(benchmark::State& state) {
  const OwnPipe own;
  const char byte = 1;
  char sink = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_fcntl, own.fds[1], F_GETPIPE_SZ));
    benchmark::DoNotOptimize(syscall(SYS_write, own.fds[1], &byte, 1));
    benchmark::DoNotOptimize(read(own.fds[0], &sink, 1));
  }
}
BENCHMARK(BM_Part_AllCallsOfAProbe);

}  // namespace

BENCHMARK_MAIN();
