// Writes a file so that a reader never sees it half-written.
#ifndef ZARNET_TOOLS_VDSOINFO_DUMP_FILE_H_
#define ZARNET_TOOLS_VDSOINFO_DUMP_FILE_H_

#include <cstddef>
#include <string>

namespace zarnet {
namespace vdsoinfo {

// Writes `size` bytes from `bytes` to `target`. A regular file (or a new
// one) is replaced: the bytes go to a new file in the target's directory
// (created exclusively, mode 0644 less the umask), synced, then renamed over
// `target`, which replaces a symbolic link at `target` rather than writing
// through it. On failure the temporary file is removed and `target` is left
// as it was. Anything else that exists (/dev/null, a pipe) is written into.
// Refuses a target that is the same file as `input` (when not null), also
// through a symbolic or hard link, since the caller has yet to read it.
// Returns "" on success, else a one-line reason.
std::string DumpToFile(const char* target, const void* bytes, size_t size,
                       const char* input);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_DUMP_FILE_H_
