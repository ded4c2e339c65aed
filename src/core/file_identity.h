// Which file a name or a descriptor leads to, as far as one output can destroy another: only a
// regular file counts, known by its device and inode, so that every spelling of its name (a
// symbolic or hard link, a bind mount, /proc/self/fd/N) meets the same identity.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace core {

struct FileIdentity {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;

  bool Same(const FileIdentity& o) const { return regular && o.regular && dev == o.dev && ino == o.ino; }

  static FileIdentity Of(const struct stat& st) {
    FileIdentity id;
    if (S_ISREG(st.st_mode)) {
      id.regular = true;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    return id;
  }
  static FileIdentity OfFd(int fd) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 ? Of(st) : FileIdentity{};
  }
  // `name` looked up in the folder open as `dirfd` (AT_FDCWD: the working folder), links followed.
  static FileIdentity OfName(int dirfd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, 0) == 0 ? Of(st) : FileIdentity{};
  }
};

}  // namespace core
