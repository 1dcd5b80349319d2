/*
 * Answers questions about the host and acts on it through ELF files, the mount table, the
 * environment, fork and exec, and Xlib. The drive functions read the mount table afresh on each
 * call, so a list and a later type query may differ; ReadMounts filters and normalizes the table,
 * and DriveTypeOf classes one entry. FindWindow and SetForegroundWindow share one X display and
 * hold its lock while they talk to the server. Failure is told by the return value, such as false,
 * 0 or an empty string.
 */
#include "platform/shell/shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <glib.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads exactly size bytes or fails: short reads are continued, interrupted ones repeated, and the
// end of the file counts as failure. pread leaves the descriptor's position alone, so calls may
// come in any order.
bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, static_cast<char*>(out) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

struct MountEntry {
  std::string device, root, type;
};

// Mount table fields escape space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // \040 is octal for 32, a space, so /mnt/my\040disk becomes /mnt/my disk. A backslash with
    // fewer than three characters after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += char(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// File systems that are no drives: kernel interfaces and the like.
const std::set<std::string>& PseudoFileSystems() {
  static const std::set<std::string> kinds = {
      "proc",     "sysfs",      "devtmpfs",  "devpts",   "cgroup",  "cgroup2",   "securityfs",
      "pstore",   "bpf",        "debugfs",   "tracefs",  "mqueue",  "hugetlbfs", "configfs",
      "fusectl",  "binfmt_misc", "autofs",   "efivarfs", "rpc_pipefs", "nsfs",   "selinuxfs",
      "devfs",    "usbfs",      "fuse.gvfsd-fuse", "fuse.portal"};
  return kinds;
}

std::optional<std::vector<MountEntry>> ReadMounts() {
  const char* env = std::getenv("TOVEX_MOUNTS");
  std::ifstream in(env && *env ? env : "/proc/self/mounts");
  if (!in) return std::nullopt;
  std::vector<MountEntry> entries;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry e;
    if (!(fields >> e.device >> e.root >> e.type)) continue;
    e.device = Unescape(e.device);
    e.root = Unescape(e.root);
    if (PseudoFileSystems().count(e.type) || e.root.empty() || e.root[0] != '/') continue;
    // The trailing slash gives each root one spelling, /mnt/data/ for /mnt/data, which the
    // duplicate check here and the comparison in GetDriveType rely on.
    if (e.root.back() != '/') e.root += '/';
    if (!seen.insert(e.root).second) continue;  // a later mount over the same point: the first keeps its place
    entries.push_back(e);
  }
  return entries;
}

bool IsRemovableBlockDevice(const std::string& device) {
  const size_t slash = device.rfind('/');
  const std::string name = device.substr(slash == std::string::npos ? 0 : slash + 1);
  // A partition such as sdb1 has no removable file of its own. Its sysfs entry is a link into the
  // directory of the whole disk, so .. after it leads to sdb, whose flag counts.
  for (const std::string& path : {"/sys/class/block/" + name + "/removable", "/sys/class/block/" + name + "/../removable"}) {
    std::ifstream in(path);
    int removable = 0;
    if (in >> removable) return removable != 0;
  }
  return false;
}

// The order of the tests decides: the file system type comes before the device, so a squashfs
// image on /dev/loop0 is DRIVE_CDROM although it has a device node, and only what is left under
// /dev/ reaches the removable check.
UINT DriveTypeOf(const MountEntry& e) {
  static const std::set<std::string> remote = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs",
                                               "sshfs", "9p", "ceph", "glusterfs", "afs"};
  static const std::set<std::string> read_only_media = {"iso9660", "udf", "squashfs"};
  if (remote.count(e.type)) return DRIVE_REMOTE;
  if (e.type == "tmpfs" || e.type == "ramfs") return DRIVE_RAMDISK;
  if (read_only_media.count(e.type) || e.device.rfind("/dev/sr", 0) == 0 || e.device.rfind("/dev/cdrom", 0) == 0)
    return DRIVE_CDROM;
  if (e.device.rfind("/dev/", 0) == 0) return IsRemovableBlockDevice(e.device) ? DRIVE_REMOVABLE : DRIVE_FIXED;
  // Local file systems without a device node of their own (a container's overlay root, pools).
  static const std::set<std::string> local = {"overlay", "btrfs", "zfs", "xfs", "ext4", "ext3", "ext2", "f2fs"};
  return local.count(e.type) ? DRIVE_FIXED : DRIVE_UNKNOWN;
}

Display* ShellDisplay() { return reinterpret_cast<Display*>(SharedXDisplay()); }

std::string WindowTitle(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  static Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  std::string title;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  // Xlib may return data even when the format did not fit, so it is freed outside the test above.
  if (data) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

std::string GetModuleFileName(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return info.dli_fname;
  return resolved;
}

bool GetFileVersionInfo(const std::string& path, VS_FIXEDFILEINFO* out, uint32_t* size) {
  if (size) *size = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  Elf64_Ehdr eh;
  if (ReadAt(fd, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shstrndx < eh.e_shnum &&
      eh.e_shnum < 65280) {
    Elf64_Shdr names;
    // Keeps the buffer for the section names below 16 MiB, whatever size the file claims.
    if (ReadAt(fd, eh.e_shoff + uint64_t(eh.e_shstrndx) * sizeof(Elf64_Shdr), &names, sizeof names) &&
        names.sh_size < (1u << 24)) {
      std::string strtab(names.sh_size, '\0');
      if (ReadAt(fd, names.sh_offset, strtab.data(), strtab.size())) {
        for (uint16_t i = 0; i < eh.e_shnum && !ok; ++i) {
          Elf64_Shdr sh;
          if (!ReadAt(fd, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), &sh, sizeof sh)) break;
          // The offset check and the terminator that std::string adds keep strcmp inside the
          // buffer.
          if (sh.sh_name >= strtab.size() || std::strcmp(strtab.c_str() + sh.sh_name, ".tovex_version") != 0) continue;
          // The length is reported even if the block is then rejected, so a caller can tell an
          // unusable section from an absent one.
          if (size) *size = uint32_t(std::min<uint64_t>(sh.sh_size, UINT32_MAX));
          VS_FIXEDFILEINFO v;
          ok = sh.sh_type != SHT_NOBITS && sh.sh_size == sizeof v && ReadAt(fd, sh.sh_offset, &v, sizeof v) &&
               v.dwSignature == kVersionSignature;
          if (ok && out) *out = v;
          break;
        }
      }
    }
  }
  close(fd);
  return ok;
}

bool GetSystemDirectory(std::string* path) {
  // Where the C library lives is the system's library folder.
  const std::string libc = GetModuleFileName(reinterpret_cast<const void*>(&fopen));
  const size_t slash = libc.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string folder = libc.substr(0, slash);
  if (!IsDirectory(folder)) return false;
  if (path) *path = folder;
  return true;
}

std::optional<std::vector<std::string>> GetLogicalDriveStrings() {
  auto mounts = ReadMounts();
  if (!mounts) return std::nullopt;
  std::vector<std::string> roots;
  for (const MountEntry& e : *mounts) roots.push_back(e.root);
  return roots;
}

UINT GetDriveType(const std::string& root) {
  auto mounts = ReadMounts();
  if (!mounts) return DRIVE_UNKNOWN;
  std::string r = root;
  // An empty root becomes "/", and /mnt/data matches the entry /mnt/data/. A root that is not in a
  // readable table gives DRIVE_NO_ROOT_DIR, while an unreadable table gives DRIVE_UNKNOWN.
  if (r.empty() || r.back() != '/') r += '/';
  for (const MountEntry& e : *mounts)
    if (e.root == r) return DriveTypeOf(e);
  return DRIVE_NO_ROOT_DIR;
}

void GetLocalTime(SYSTEMTIME* t) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The milliseconds
  // come from the same clock reading, so they belong to this second.
  localtime_r(&ts.tv_sec, &local);
  *t = SYSTEMTIME{uint16_t(local.tm_year + 1900), uint16_t(local.tm_mon + 1), uint16_t(local.tm_wday),
                  uint16_t(local.tm_mday),        uint16_t(local.tm_hour),    uint16_t(local.tm_min),
                  uint16_t(local.tm_sec),         uint16_t(ts.tv_nsec / 1000000)};
}

std::string UserHomeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

namespace {

// GLib may return the home folder itself for a directory that is switched off. Both paths lose
// their trailing slashes before the comparison, so with HOME=/home/u/ an answer of /home/u still
// becomes /home/u/Videos.
std::string SpecialFolder(GUserDirectory which, const char* fallback) {
  const std::string home = UserHomeFolder();
  if (home.empty()) return {};
  const gchar* dir = g_get_user_special_dir(which);
  std::string folder = dir && *dir ? dir : "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string bare_home = home;
  while (bare_home.size() > 1 && bare_home.back() == '/') bare_home.pop_back();
  if (folder.empty() || folder == bare_home) folder = bare_home + "/" + fallback;
  return folder;
}

}  // namespace

std::string UserVideosFolder() { return SpecialFolder(G_USER_DIRECTORY_VIDEOS, "Videos"); }
std::string UserPicturesFolder() { return SpecialFolder(G_USER_DIRECTORY_PICTURES, "Pictures"); }

std::string UserStateFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/tovex";
  const std::string home = UserHomeFolder();
  return home.empty() ? std::string() : home + "/.local/state/tovex";
}

bool CreateDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env, const std::vector<std::string>& drop_prefixes) {
  if (access(program.c_str(), X_OK) != 0) return false;
  // Everything the children use is made before fork: after it only async-signal-safe calls run.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The new entries go in first, and the loop then skips inherited variables with the same name or
  // a dropped prefix. With PATH=/x here, an inherited PATH is skipped but PAT=1 stays, since '='
  // must follow the compared name.
  for (const std::string& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t name_length = eq ? size_t(eq - *e) : std::strlen(*e);
    bool replaced = false;
    for (const std::string& prefix : drop_prefixes)
      if (name_length >= prefix.size() && std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) replaced = true;
    for (const std::string& x : extra_env)
      if (x.size() > name_length && x.compare(0, name_length, *e, name_length) == 0 && x[name_length] == '=')
        replaced = true;
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  int report[2];  // the grandchild's exec error, if any; closed by a successful exec
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle process only makes the grandchild and ends, so init adopts the program.
    if (fork() == 0) {
      setsid();
      // The report pipe has to survive this loop, or a failed exec could not be told to the
      // parent.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1]) close(fd);
      execve(program.c_str(), argv.data(), envp.data());
      const int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    _exit(0);
  }
  // With this copy open the read below would never reach end of file.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t n;
  // Blocks until an errno arrives or the last write end is closed. A failed exec sends its errno,
  // so n is 4 and the result false; a successful exec closes the pipe unwritten and n is 0.
  while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  return n == 0;
}

HWND FindWindow(const char* title) {
  Display* d = ShellDisplay();
  if (!d || !title) return 0;
  XLockDisplay(d);
  HWND found = 0;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    // XQueryTree lists bottom to top: look from the top down.
    for (unsigned int i = count; i-- > 0 && !found;) {
      // The search stops at the first match, so among equal titles the topmost wins; each window
      // is tested before its own children.
      if (WindowTitle(d, children[i]) == title) {
        found = HWND(children[i]);
        break;
      }
      Window r = 0, p = 0;
      Window* inner = nullptr;
      unsigned int n = 0;
      // A window manager that frames windows makes the client a child of its frame, so the search
      // goes one level further, and no deeper.
      if (XQueryTree(d, children[i], &r, &p, &inner, &n)) {
        for (unsigned int k = n; k-- > 0;)
          if (WindowTitle(d, inner[k]) == title) {
            found = HWND(inner[k]);
            break;
          }
        if (inner) XFree(inner);
      }
    }
    if (children) XFree(children);
  }
  XUnlockDisplay(d);
  return found;
}

bool SetForegroundWindow(HWND window) {
  Display* d = ShellDisplay();
  if (!d || !window) return false;
  XLockDisplay(d);
  XWindowAttributes a{};
  bool ok = XGetWindowAttributes(d, Window(window), &a) != 0;
  if (ok) {
    XRaiseWindow(d, Window(window));
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = Window(window);
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // a request of an application
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    // The X server answers a focus request for a window that is not viewable with a BadMatch
    // error.
    if (a.map_state == IsViewable) XSetInputFocus(d, Window(window), RevertToParent, CurrentTime);
    // Pushes out the buffered requests and waits until the server has handled them. A true result
    // means that they were sent, not that a window manager obeyed.
    XSync(d, False);
  }
  XUnlockDisplay(d);
  return ok;
}
