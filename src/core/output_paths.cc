#include "core/output_paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace core {

namespace {

// What a path will write to: an existing regular file (device and inode), a file still to be
// created (normalised absolute path), or nothing that matters (not a regular file).
struct Target {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // set for a file still to be created
  bool Same(const Target& o) const {
    if (regular || o.regular) return regular && o.regular && dev == o.dev && ino == o.ino;
    return !path.empty() && path == o.path;
  }
};

// "/a/./b//../c" -> "/a/c", relative paths taken from the working directory.
std::string Normalise(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    abs = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = abs;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

// A file still to be created is named by its folder's real path, so that folders reached
// through symbolic links or other spellings still compare equal; a dangling symbolic link
// creates its target, which is followed the same way.
std::string PathToCreate(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    const std::string link(target, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
  }
  std::string abs = Normalise(path);
  const std::size_t slash = abs.rfind('/');
  const std::string dir = slash == 0 ? "/" : abs.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) != nullptr) {
    const std::string base = abs.substr(slash + 1);
    abs = std::string(real) == "/" ? "/" + base : std::string(real) + "/" + base;
  }
  return abs;
}

Target TargetOf(const struct stat& st) {
  Target t;
  if (S_ISREG(st.st_mode)) {
    t.regular = true;
    t.dev = st.st_dev;
    t.ino = st.st_ino;
  }
  return t;
}

Target TargetOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return TargetOf(st);
  Target t;
  t.path = PathToCreate(path);
  return t;
}

}  // namespace

std::string FindOutputClash(int capture_fd, const std::string& capture_path, const std::vector<OutputPath>& outputs) {
  Target capture;
  struct stat st;
  if (::fstat(capture_fd, &st) == 0) capture = TargetOf(st);
  std::vector<Target> targets;
  for (const OutputPath& out : outputs) {
    const Target t = TargetOf(out.path);
    if (t.Same(capture)) return "Output is the capture file: " + out.path + out.note + " and " + capture_path;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (t.Same(targets[i])) {
        return "Two outputs are the same file: " + outputs[i].path + outputs[i].note + " and " + out.path + out.note;
      }
    }
    targets.push_back(t);
  }
  return {};
}

}  // namespace core
