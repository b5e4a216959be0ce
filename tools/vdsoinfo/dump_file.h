// Writes the vDSO dump where the user asked, so that a reader never sees a
// regular file half-written and nothing but the named file changes.
#ifndef ZARNET_TOOLS_VDSOINFO_DUMP_FILE_H_
#define ZARNET_TOOLS_VDSOINFO_DUMP_FILE_H_

#include <cstddef>
#include <string>

namespace zarnet {
namespace vdsoinfo {

// Writes `size` bytes from `bytes` to `target`, following symbolic links to
// the file they name (a dangling link gets its target created):
// - "-" is standard output;
// - a character device or a FIFO is written into (a FIFO without a reader
//   is an error, not a wait);
// - a regular file, or a new one, is replaced atomically: the bytes go to a
//   new file in its directory (created exclusively, mode 0644 less the
//   umask), synced, then renamed over it; on failure the temporary file is
//   removed and the target is left as it was;
// - anything else (a directory, a block device, a socket) is refused.
// Refuses a target that is the same file as `input` (when not null), which
// the caller has yet to read, and a regular file that is the tool's own
// standard output, whose listing the replacement would orphan.
// Returns "" on success, else a one-line reason.
std::string DumpToFile(const char* target, const void* bytes, size_t size,
                       const char* input);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_DUMP_FILE_H_
