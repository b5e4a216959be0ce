// A private copy of read-only memory, made granule by granule when each is
// first read: what a file mapping showed at that moment, which no later
// write to the file changes, without reading the pages no one reads. Each
// granule is copied whole by a SIGSEGV handler and put in place read-only
// in one step, so a reader sees a granule either not at all (and faults) or
// whole; it is copied once, so every later read sees the same bytes.
//
// Reads may come from any thread (one that faults on a granule another
// thread is copying waits for that copy); Init and destruction may not
// race with each other or with reads. The kernel does not fault on behalf
// of a system call, so a granule not yet read gives EFAULT to a system call
// that reads it (write(2) from it, AddressIsReadable).
#ifndef ZARNET_TOOLS_VDSOINFO_PAGE_SNAPSHOT_H_
#define ZARNET_TOOLS_VDSOINFO_PAGE_SNAPSHOT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zarnet {
namespace vdsoinfo {

// [begin, end) bytes from the start of the source, page-aligned.
struct PageRun {
  size_t begin;
  size_t end;
};

// From now on a granule that cannot be copied (no memory left) writes
// `line` (a newline is added) to standard error and exits with `status`;
// until then it writes a line of its own and exits with 1. Process-wide;
// the last call wins.
void ExitOnSnapshotFailure(const std::string& line, int status);

class PageSnapshot {
 public:
  struct Region;  // What the fault handler reads.

  PageSnapshot();
  PageSnapshot(const PageSnapshot&) = delete;
  PageSnapshot& operator=(const PageSnapshot&) = delete;
  ~PageSnapshot();

  // Reserves `size` bytes (a multiple of the page size) that read as the
  // bytes of `source` over `runs` (sorted, disjoint, inside `size`), which
  // must stay readable while the snapshot lives; the other pages stay
  // unreadable. Returns "" or a one-line reason.
  std::string Init(const unsigned char* source, size_t size,
                   std::vector<PageRun> runs);

  // Valid after a successful Init.
  const unsigned char* data() const;

 private:
  std::unique_ptr<Region> region_;
};

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_PAGE_SNAPSHOT_H_
