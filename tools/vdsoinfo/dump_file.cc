#include "tools/vdsoinfo/dump_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zarnet {
namespace vdsoinfo {
namespace {

// Enough attempts that only a directory full of our own leftovers, or one
// we may not write, makes them all fail.
constexpr int kNameAttempts = 100;
// As the kernel's own limit on a path's links.
constexpr int kMaxLinks = 40;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsFile(const struct stat& file, const char* path) {
  struct stat other {};
  return stat(path, &other) == 0 && SameFile(file, other);
}

bool IsStandardOutput(const struct stat& file) {
  struct stat out {};
  return fstat(STDOUT_FILENO, &out) == 0 && SameFile(file, out);
}

// The target's directory, so that the rename stays within one file system.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Random where the kernel gives randomness, else unique to this process:
// O_EXCL makes any name safe, the randomness only makes retries rare.
std::string TemporaryName(const std::string& directory, int attempt) {
  uint64_t random = 0;
  if (getrandom(&random, sizeof(random), GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof(random))) {
    random =
        static_cast<uint64_t>(getpid()) << 32 | static_cast<uint64_t>(attempt);
  }
  char name[40];
  std::snprintf(name, sizeof(name), "/.vdsoinfo-%016" PRIx64 ".tmp", random);
  return directory + name;
}

// Returns the descriptor, or -1 with errno set.
int CreateTemporary(const std::string& directory, std::string* path) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    *path = TemporaryName(directory, attempt);
    const int fd =
        open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteAll(int fd, const void* bytes, size_t size) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t written = write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

std::string Reason(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

// The path that `path` names once its symbolic links are followed; the
// last one may dangle. A link's relative target is taken from the link's
// own directory.
bool FollowLinks(std::string path, std::string* final_path,
                 std::string* error) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *final_path = path;
      return true;
    }
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    if (length < 0 || static_cast<size_t>(length) == sizeof(target)) {
      *error = Reason("cannot read the symbolic link");
      return false;
    }
    const std::string next(target, static_cast<size_t>(length));
    path = next[0] == '/' ? next : DirectoryOf(path) + "/" + next;
  }
  errno = ELOOP;
  *error = Reason("cannot follow the symbolic links");
  return false;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Writes and closes `fd`; the bytes are on disk before the rename shows
// them under the target's name.
std::string FillAndClose(int fd, const void* bytes, size_t size) {
  std::string error;
  if (!WriteAll(fd, bytes, size)) {
    error = Reason("cannot write");
  } else if (fsync(fd) != 0) {
    error = Reason("cannot sync");
  }
  if (close(fd) != 0 && error.empty()) error = Reason("cannot write");
  return error;
}

// A device or a pipe cannot be replaced and cannot be left half-written.
// Opening a pipe without a reader fails at once rather than waiting for one;
// the writes then block as usual.
std::string WriteInto(const char* target, const struct stat& existing,
                      const void* bytes, size_t size) {
  const int fd = open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENXIO && S_ISFIFO(existing.st_mode)) {
    return "cannot open: no process reads the pipe";
  }
  if (fd < 0) return Reason("cannot open");
  std::string error;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = Reason("cannot open");
  } else if (!WriteAll(fd, bytes, size)) {
    error = Reason("cannot write");
  }
  if (close(fd) != 0 && error.empty()) error = Reason("cannot write");
  return error;
}

std::string WriteThroughTemporary(const std::string& target, const void* bytes,
                                  size_t size) {
  std::string temporary;
  const int fd = CreateTemporary(DirectoryOf(target), &temporary);
  if (fd < 0) return Reason("cannot create a temporary file beside it");
  std::string error = FillAndClose(fd, bytes, size);
  if (error.empty() && rename(temporary.c_str(), target.c_str()) != 0) {
    error = Reason("cannot rename the temporary file over it");
  }
  if (!error.empty()) unlink(temporary.c_str());
  return error;
}

// A regular file found through its links: the one renamed over must be the
// one that was checked.
std::string ReplaceRegularFile(const char* target, const struct stat& file,
                               const void* bytes, size_t size) {
  if (IsStandardOutput(file)) {
    return "is this tool's standard output, which the replacement would "
           "orphan; --dump-vdso=- writes the dump there";
  }
  std::string final_path;
  std::string error;
  if (!FollowLinks(target, &final_path, &error)) return error;
  if (!IsFile(file, final_path.c_str())) {
    return "cannot tell which file its symbolic links name";
  }
  return WriteThroughTemporary(final_path, bytes, size);
}

}  // namespace

std::string DumpToFile(const char* target, const void* bytes, size_t size,
                       const char* input) {
  if (std::strcmp(target, "-") == 0) {
    return WriteAll(STDOUT_FILENO, bytes, size) ? "" : Reason("cannot write");
  }
  struct stat existing {};
  if (stat(target, &existing) != 0) {
    if (errno != ENOENT) return Reason("cannot open");
    std::string final_path;
    std::string error;
    if (!FollowLinks(target, &final_path, &error)) return error;
    return WriteThroughTemporary(final_path, bytes, size);
  }
  if (input != nullptr && IsFile(existing, input)) {
    return "is the input file; refusing to overwrite it";
  }
  if (S_ISCHR(existing.st_mode) || S_ISFIFO(existing.st_mode)) {
    return WriteInto(target, existing, bytes, size);
  }
  if (!S_ISREG(existing.st_mode)) {
    return std::string("is ") + KindOf(existing.st_mode) +
           "; the dump goes only to a regular file, a character device or a "
           "FIFO";
  }
  return ReplaceRegularFile(target, existing, bytes, size);
}

}  // namespace vdsoinfo
}  // namespace zarnet
