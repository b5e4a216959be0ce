/* A C program that links both shared libraries and calls a function of
   each by its linkage name: loading and running them needs the C library
   and nothing of a C++ runtime. */
#include <stdbool.h>
#include <stddef.h>

/* zarnet::debugging_internal::AddressIsReadable(const void*) */
#define AddressIsReadable _ZN6zarnet18debugging_internal17AddressIsReadableEPKv
/* zarnet::raw_logging_internal::RawLog(LogSeverity, const char*, int,
   const char*, ...); LogSeverity is an int, kInfo 0. */
#define RawLog _ZN6zarnet20raw_logging_internal6RawLogENS_11LogSeverityEPKciS3_z

bool AddressIsReadable(const void* address);
void RawLog(int severity, const char* file, int line, const char* format, ...);

int main(void) {
  int local = 0;
  if (!AddressIsReadable(&local) || AddressIsReadable(NULL)) return 1;
  RawLog(0, "consumer.c", 1, "a C program: %s", "probed");
  return 0;
}
