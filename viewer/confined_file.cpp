/*
 * Opens or creates one file beneath a root folder, going down one level at a time from descriptor
 * to descriptor. OpenConfined checks the names, notes the identity of the folders to avoid, then
 * opens the root, the folders between and the file. Local Fd guards own each descriptor until the
 * last check has passed and ConfinedFile takes over the file and its folder, so a refusal on the
 * way closes what was opened and leaves the result closed.
 */
#include "viewer/confined_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace {

// Device and inode together identify a folder however its path is spelled.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

bool IdOf(int fd, FileId* id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// Closes a descriptor when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The new descriptor must already be open, because one opened relative to the old needs the old
  // until then. It must not be the one already held, which would be closed and kept.
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Returns false so that a caller can set the cause and fail in one statement.
bool Refuse(std::string* why, std::string cause) {
  *why = std::move(cause);
  return false;
}

std::string Cause(const char* what, const std::string& name, int error) {
  return std::string(what) + " " + name + ": " + std::strerror(error);
}

// True when the folder open at fd is one of avoid or lies inside one: its ancestors are walked up
// through "..", to the root of the file system.
bool InsideAvoided(int fd, const std::vector<FileId>& avoid) {
  if (avoid.empty()) return false;
  // A duplicate, since the walk closes each level as it climbs and the caller still needs its own
  // descriptor.
  Fd level(dup(fd));
  FileId id{};
  if (level.get() < 0 || !IdOf(level.get(), &id)) return true;  // cannot tell: refused
  for (int depth = 0; depth < 4096; ++depth) {
    for (const FileId& a : avoid)
      if (a == id) return true;
    Fd parent(openat(level.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileId parent_id{};
    if (parent.get() < 0 || !IdOf(parent.get(), &parent_id)) return true;
    if (parent_id == id) return false;  // the root is its own parent
    level.Reset(parent.Release());
    id = parent_id;
  }
  // No root within 4096 levels: treated as inside, like the other cases that cannot be decided.
  return true;
}

}  // namespace

// Closes its own file first, then leaves the source at -1 so that each descriptor has one owner.
// The move constructor relies on the -1 initialisers, which make this Close do nothing.
ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  if (this != &other) {
    Close();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

std::string ConfinedFile::SdkPath() const { return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_); }

void ConfinedFile::DiscardIfEmpty() {
  // The name is compared with the open file by device and inode, so a different file that has
  // since taken the name is left in place.
  struct stat opened, named;
  if (fd_ >= 0 && dir_fd_ >= 0 && fstat(fd_, &opened) == 0 && opened.st_size == 0 &&
      fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino)
    unlinkat(dir_fd_, name_.c_str(), 0);
  Close();
}

// May be called repeatedly: the descriptors go back to -1.
void ConfinedFile::Close() {
  if (fd_ >= 0) close(fd_);
  if (dir_fd_ >= 0) close(dir_fd_);
  fd_ = dir_fd_ = -1;
  name_.clear();
}

bool OpenConfined(const std::string& root, const std::vector<std::string>& components, bool create,
                  const std::vector<std::string>& avoid, ConfinedFile* out, std::string* why) {
  out->Close();
  if (root.empty() || root[0] != '/') return Refuse(why, "no folder for it");
  if (components.empty()) return Refuse(why, "no file name");
  // Each component must be exactly one level. A NUL would end the name early in c_str(), so the
  // name opened would differ from the one checked.
  for (const std::string& c : components) {
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos)
      return Refuse(why, "the name has an empty, \".\" or \"..\" part");
  }
  std::vector<FileId> avoided;
  for (const std::string& a : avoid) {
    struct stat st;
    // stat follows links, so a folder given through a link is noted by its target. One that does
    // not exist has no identity to compare and is left out.
    if (!a.empty() && stat(a.c_str(), &st) == 0) avoided.push_back({st.st_dev, st.st_ino});
  }
  if (create) {
    // The folder is made only where it cannot become part of what is avoided: its nearest existing
    // level is looked at first.
    std::error_code ec;
    // With root /a/b/c and only /a present, the loop stops at /a. It also ends at "/", which is
    // its own parent.
    std::filesystem::path existing = root;
    while (!std::filesystem::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path())
      existing = existing.parent_path();
    Fd probe(open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (probe.get() >= 0 && InsideAvoided(probe.get(), avoided))
      return Refuse(why, "the folder " + root + " lies in the control's settings");
    // The error is not read here: if the folder is still missing, the open below fails and reports
    // the cause.
    std::filesystem::create_directories(root, ec);
  }
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Refuse(why, Cause("cannot open the folder", root, errno));
  // Checked again on the descriptor that the walk starts from, as the earlier look was at an
  // existing level that may lie above root.
  if (InsideAvoided(dir.get(), avoided)) return Refuse(why, "the folder " + root + " lies in the control's settings");

  // Stops before the last component: for {"a", "b", "f"} it enters a and b and leaves f to the
  // file open.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const char* name = components[i].c_str();
    int next = openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that something took the name after the first open; the second open still
      // applies the link and folder checks to it.
      if (mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return Refuse(why, Cause("cannot make the folder", name, errno));
      next = openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = errno;
      // Both codes are needed, as a link opened with O_DIRECTORY and O_NOFOLLOW can be reported as
      // ENOTDIR.
      if (e == ELOOP || e == ENOTDIR) return Refuse(why, std::string("the way passes a link or a file: ") + name);
      return Refuse(why, Cause("cannot open the folder", name, e));
    }
    dir.Reset(next);
    FileId id{};
    if (!IdOf(dir.get(), &id)) return Refuse(why, Cause("cannot examine the folder", name, errno));
    // The root's ancestors were checked above, so on the way down each folder entered need only be
    // compared itself.
    for (const FileId& a : avoided)
      if (a == id) return Refuse(why, std::string("the way enters the control's settings: ") + name);
  }

  const std::string& leaf = components.back();
  int fd;
  if (create) {
    // O_EXCL also fails on a link, even one whose target is missing.
    fd = openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) return Refuse(why, "the file " + leaf + " exists: a page never replaces a file");
  } else {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the file type
    // check below then refuses it.
    fd = openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) return Refuse(why, "the file " + leaf + " is a link");
  }
  if (fd < 0) return Refuse(why, Cause("cannot open the file", leaf, errno));
  Fd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(why, "the file " + leaf + " is no regular file");
  // Ownership passes only here, after the last check.
  out->dir_fd_ = dir.Release();
  out->fd_ = file.Release();
  out->name_ = leaf;
  return true;
}
