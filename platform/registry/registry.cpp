/*
 * Maps registry calls onto a directory tree: keys become folders, and a key's values become lines
 * of one text file in its folder. Calls that reach the disk check the handle, turn it into a
 * folder with HandleFolder and walk any subkey path level by level, ignoring case. Setting or
 * deleting a value takes the folder's exclusive flock, reads the whole file, edits the list in
 * memory and replaces the file. No key data is cached between calls; the state that threads share
 * is the set of open handles.
 */
#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/thread/mutex.h"

// What an HKEY points to, except for the predefined tags. The path is resolved once, when the
// handle is made, so later calls skip that walk but must check that the folder still exists.
struct RegistryKey {
  std::string folder;  // the key's folder on disk, spelled as on disk
  REGSAM access = 0;
};

namespace {

constexpr const char* kValuesFile = ".values";
constexpr const char* kValuesHeader = "tovex-registry-values 1";

bool IsPredefined(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT; }

// Open handles, so that a stale or made-up handle is refused instead of followed.
Mutex g_handles_mutex;
std::unordered_set<HKEY>& Handles() REQUIRES(g_handles_mutex) {
  static auto* handles = new std::unordered_set<HKEY>();
  return *handles;
}

// Looks the pointer up by value without following it, so a closed handle can be refused without
// touching its freed memory.
bool IsValidHandle(HKEY key) {
  if (IsPredefined(key)) return true;
  MutexLock g(g_handles_mutex);
  return Handles().count(key) != 0;
}

// The caller owns the new key until RegCloseKey takes it out of the set and deletes it.
HKEY NewHandle(std::string folder, REGSAM access) {
  HKEY key = new RegistryKey{std::move(folder), access};
  MutexLock g(g_handles_mutex);
  Handles().insert(key);
  return key;
}

LONG FromErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values, which the bytes of non-ASCII UTF-8 text would be
    // where char is signed; hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// On-disk text: '%', control bytes and spaces are written as %XX, so that value lines split at spaces;
// in key folder names also '/' and a leading '.', so that no key name becomes ".", "..", the values
// file or a path.
enum class EscapeFor { kFolder, kValue };
// As a folder name, "A/B c" becomes "A%2FB%20c" and ".." becomes "%2E."; escaping the first dot is
// enough, because ListSubkeys tests just the first character. As value text the slash and the dots
// stay as they are.
std::string Escape(std::string_view name, EscapeFor use = EscapeFor::kFolder) {
  std::string out;
  const bool folder = use == EscapeFor::kFolder;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '%' || c <= ' ' || c == 0x7F || (folder && (c == '/' || (i == 0 && c == '.')))) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%2F" passes at i = 0 because 2 < 3, while "a%2" fails
    // at i = 1 because 3 >= 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string hex(text.substr(i + 1, 2));
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    // Both characters must have been consumed, so "%4G" is refused instead of being read as 4.
    if (end != hex.c_str() + 2) return std::nullopt;
    out += char(v);
    i += 2;
  }
  return out;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Subkeys of a folder: (name, name on disk).
std::vector<std::pair<std::string, std::string>> ListSubkeys(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> keys;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return keys;
  while (dirent* e = readdir(dir)) {
    const std::string disk = e->d_name;
    // A leading dot marks what is not a key: ".", "..", the values file and its temporary files. A
    // key whose own name starts with a dot is on disk as %2E and passes.
    if (disk.empty() || disk[0] == '.') continue;
    if (!IsDirectory(folder + "/" + disk)) continue;
    if (auto name = Unescape(disk)) keys.emplace_back(*name, disk);
  }
  closedir(dir);
  // readdir promises no order, and the index of RegEnumKeyEx counts in the order made here.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return LessNoCase(a.first, b.first); });
  return keys;
}

// Compares against the listing instead of testing the escaped path, since the key may be on disk
// in another case: asking for "software" finds the folder "SOFTWARE" and returns that spelling.
std::optional<std::string> FindSubkey(const std::string& folder, std::string_view name) {
  for (const auto& [key, disk] : ListSubkeys(folder))
    if (EqualsNoCase(key, name)) return folder + "/" + disk;
  return std::nullopt;
}

// The levels of a key path; nullopt when a level is empty or the path holds a NUL.
std::optional<std::vector<std::string>> SplitPath(const char* subkey) {
  std::vector<std::string> parts;
  // No path is not an error: the empty list makes Walk stay at its starting folder, which is how a
  // call addresses the key itself.
  if (!subkey || !*subkey) return parts;
  std::string_view s(subkey);
  size_t start = 0;
  // The test is <= so that the empty part after a trailing separator is still looked at. "A\B\"
  // gives A, then B, then start = 4 equals the size and the loop ends with two levels. A leading
  // separator or two in a row give an empty part with more text or no level before it, and fail.
  while (start <= s.size()) {
    const size_t end = s.find('\\', start);
    const std::string_view part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) {
      if (end == std::string_view::npos && !parts.empty()) break;  // one trailing '\' is allowed
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The folder of a handle: for the predefined keys, from the environment. Empty when unknown.
std::string RootFolder(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return RegistryMachineFolder();
  return {};
}

struct Resolved {
  LONG result = ERROR_SUCCESS;
  std::string folder;
  // Changes only when Walk itself makes a level; one that another process made first counts as
  // opened.
  DWORD disposition = REG_OPENED_EXISTING_KEY;
};

// Walks (and with create, makes) the levels below a folder.
Resolved Walk(std::string folder, const std::vector<std::string>& parts, bool create) {
  Resolved r;
  for (const std::string& part : parts) {
    if (auto found = FindSubkey(folder, part)) {
      folder = *found;
      continue;
    }
    if (!create) {
      r.result = ERROR_FILE_NOT_FOUND;
      return r;
    }
    const std::string path = folder + "/" + Escape(part);
    if (mkdir(path.c_str(), 0777) != 0) {
      // Saved at once, because the directory calls inside FindSubkey may overwrite errno.
      const int e = errno;
      // Another process may have made the level (in any spelling) meanwhile.
      if (auto found = FindSubkey(folder, part)) {
        folder = *found;
        continue;
      }
      // EEXIST without a matching subkey means that something other than a key folder holds the
      // name, such as a plain file. Levels made earlier in this walk are left in place.
      r.result = e == EEXIST ? ERROR_REGISTRY_IO_FAILED : FromErrno(e);
      return r;
    }
    r.disposition = REG_CREATED_NEW_KEY;
    folder = path;
  }
  r.folder = folder;
  return r;
}

// The folder of a handle itself, creating the machine folder (and Classes) on demand when create.
Resolved HandleFolder(HKEY key, bool create) {
  Resolved r;
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
    std::string root = RootFolder(HKEY_LOCAL_MACHINE);
    if (root.empty()) {
      r.result = ERROR_REGISTRY_IO_FAILED;
      return r;
    }
    if (create) {
      std::error_code ec;
      // The error code is not looked at because the IsDirectory test below decides, and that test
      // also catches a root that is a plain file.
      std::filesystem::create_directories(root, ec);
    }
    if (!IsDirectory(root)) {
      r.result = create ? ERROR_REGISTRY_IO_FAILED : ERROR_FILE_NOT_FOUND;
      return r;
    }
    if (key == HKEY_CLASSES_ROOT) return Walk(root, {"SOFTWARE", "Classes"}, create);
    r.folder = root;
    return r;
  }
  // An open handle is not told when its key is deleted, here or by another process, so the folder
  // is checked at each use.
  if (!IsDirectory(key->folder)) {
    r.result = ERROR_KEY_DELETED;
    return r;
  }
  r.folder = key->folder;
  return r;
}

// The folder of key\subkey when it exists (the levels of subkey in *levels); what failed otherwise.
Resolved Locate(HKEY key, const char* subkey, std::vector<std::string>* levels = nullptr) {
  Resolved r;
  if (!IsValidHandle(key)) {
    r.result = ERROR_INVALID_HANDLE;
    return r;
  }
  auto parts = SplitPath(subkey);
  if (!parts) {
    r.result = ERROR_INVALID_PARAMETER;
    return r;
  }
  // Does not create even the machine folder, so opening or deleting a key in a store not yet made
  // ends in ERROR_FILE_NOT_FOUND.
  Resolved base = HandleFolder(key, false);
  if (base.result != ERROR_SUCCESS) return base;
  if (levels) *levels = *parts;
  return Walk(base.folder, *parts, false);
}

REGSAM Rights(HKEY key) { return IsPredefined(key) ? KEY_ALL_ACCESS : key->access; }

// ---- values -----------------------------------------------------------------------------------

struct Value {
  std::string name;
  std::string data;  // the string's bytes, without the terminating NUL
};

// Skips lines it cannot read instead of failing the whole key. A later write holds only the values
// parsed here, so skipped lines are gone after it.
std::vector<Value> ParseValues(const std::string& text) {
  std::vector<Value> values;
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (header) {
      header = false;
      if (line == kValuesHeader) continue;
    }
    // "sz NAME DATA"; an empty name or data is written as a lone '%' ... see FormatValues.
    if (line.substr(0, 3) != "sz ") continue;
    const std::string_view rest = line.substr(3);
    // Escape leaves no space inside a field, so the first space is where the name ends.
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    // The '-' test looks at the text still escaped, so "-" gives the empty string while "%2D"
    // gives a real dash.
    auto name = Unescape(rest.substr(0, space) == "-" ? std::string_view() : rest.substr(0, space));
    auto data = Unescape(rest.substr(space + 1) == "-" ? std::string_view() : rest.substr(space + 1));
    if (!name || !data) continue;
    values.push_back({*name, *data});
  }
  return values;
}

std::string FormatValues(const std::vector<Value>& values) {
  std::string text = std::string(kValuesHeader) + "\n";
  for (const Value& v : values) {
    // '-' stands for the empty text; a real "-" is escaped as %2D.
    auto field = [](const std::string& s) {
      if (s.empty()) return std::string("-");
      std::string e = Escape(s, EscapeFor::kValue);
      return e == "-" ? std::string("%2D") : e;
    };
    // A default value holding "a b" becomes "sz - a%20b". Line breaks in a name or data are
    // escaped too, so each value stays on one line.
    text += "sz " + field(v.name) + " " + field(v.data) + "\n";
  }
  return text;
}

LONG ReadValues(const std::string& folder, std::vector<Value>* values) {
  values->clear();
  const std::string path = folder + "/" + kValuesFile;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A key has no values file until its first value is set, so a missing file is an empty list and
  // not an error.
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : FromErrno(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(fd);
      return FromErrno(e);
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  *values = ParseValues(text);
  return ERROR_SUCCESS;
}

LONG WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    // write may accept just part of the text; the next round goes on from there.
    done += size_t(n);
  }
  return ERROR_SUCCESS;
}

// Temporary file, fsync, rename over the old file: readers see either version, never a part.
LONG WriteValues(const std::string& folder, const std::vector<Value>& values) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string final_path = folder + "/" + kValuesFile;
  char suffix[40];
  // The longest suffix fits: 5 characters for ".tmp.", up to 11 for the process id, a dot, 16 hex
  // digits and the NUL make 34 of the 40 bytes.
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%016llx", int(getpid()), static_cast<unsigned long long>(random()));
  const std::string temp_path = final_path + suffix;
  // O_EXCL refuses a file that already exists, so two writers never share one. It lies in the same
  // folder as the final file because rename cannot cross file systems.
  const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return FromErrno(errno);
  LONG r = WriteAll(fd, FormatValues(values));
  // The contents must reach the disk before the rename; otherwise a power loss could leave the new
  // name on an incomplete file.
  if (r == ERROR_SUCCESS && fsync(fd) != 0) r = FromErrno(errno);
  // close runs after an earlier failure too, so the descriptor is not leaked, and the first error
  // is the one returned.
  if (close(fd) != 0 && r == ERROR_SUCCESS) r = FromErrno(errno);
  if (r == ERROR_SUCCESS && rename(temp_path.c_str(), final_path.c_str()) != 0) r = FromErrno(errno);
  if (r != ERROR_SUCCESS) unlink(temp_path.c_str());
  return r;
}

// An flock on the key's folder: exclusive for changes, shared for reads, across processes.
class FolderLock {
 public:
  FolderLock(const std::string& folder, bool exclusive) {
    // An flock belongs to the open file description, and each FolderLock opens its own. It
    // therefore also holds off other threads of this process, and a thread that locks the same
    // folder exclusively twice would wait for itself.
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor also gives up the lock.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A null name and an empty one both find the default value, which is stored under the empty name.
// The iterator points into the caller's vector and lasts until that vector changes.
auto FindValue(std::vector<Value>& values, const char* name) {
  const std::string_view n = name ? name : "";
  return std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualsNoCase(v.name, n); });
}

}  // namespace

std::string RegistryMachineFolder() {
  if (const char* env = std::getenv("TOVEX_REGISTRY"); env && *env) return env;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/tovex/registry";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/tovex/registry";
  return {};
}

LONG RegOpenKeyEx(HKEY key, const char* subkey, DWORD, REGSAM access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // *result is already null here, so after any failure below the caller holds no stale handle.
  Resolved r = Locate(key, subkey);
  if (r.result != ERROR_SUCCESS) return r.result;
  // Rights that change the key need a folder this user may write.
  if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && ::access(r.folder.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  *result = NewHandle(r.folder, access);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* subkey, DWORD, char*, DWORD, REGSAM access, const void*, HKEY* result,
                    DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!IsValidHandle(key)) return ERROR_INVALID_HANDLE;
  auto parts = SplitPath(subkey);
  if (!parts) return ERROR_INVALID_PARAMETER;
  Resolved base = HandleFolder(key, true);
  if (base.result != ERROR_SUCCESS) return base.result;
  // Without the right to make subkeys only existing levels may be walked.
  Resolved probe = Walk(base.folder, *parts, false);
  if (probe.result != ERROR_SUCCESS && !(Rights(key) & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  // The second walk starts again from the base, because a failed probe carries no folder. If
  // another process makes the missing levels in between, this walk just opens them.
  Resolved r = probe.result == ERROR_SUCCESS ? probe : Walk(base.folder, *parts, true);
  if (r.result != ERROR_SUCCESS) return r.result;
  if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && ::access(r.folder.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  if (disposition) *disposition = r.disposition;
  *result = NewHandle(r.folder, access);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  {
    MutexLock g(g_handles_mutex);
    // erase tests and withdraws the handle in one step under the lock, so of two racing closes
    // only one goes on to delete the key.
    if (Handles().erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (!IsValidHandle(key)) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (!(Rights(key) & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Resolved f = HandleFolder(key, false);
  if (f.result != ERROR_SUCCESS) return f.result;
  std::vector<Value> values;
  {
    // The lock covers just the reading of the file; after this block the list is a private copy.
    FolderLock lock(f.folder, false);
    if (LONG r = ReadValues(f.folder, &values); r != ERROR_SUCCESS) return r;
  }
  auto it = FindValue(values, name);
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  if (type) *type = REG_SZ;
  // Counts the NUL: "abc" needs 4. With *size 3 the call returns ERROR_MORE_DATA, sets *size to 4
  // and leaves the buffer untouched.
  const DWORD needed = DWORD(it->data.size() + 1);
  if (!size) return ERROR_SUCCESS;
  if (!data) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, it->data.data(), it->data.size());
  data[it->data.size()] = 0;
  *size = needed;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (!IsValidHandle(key)) return ERROR_INVALID_HANDLE;
  if (type != REG_SZ || (!data && size != 0)) return ERROR_INVALID_PARAMETER;
  if (!(Rights(key) & KEY_SET_VALUE) || key == HKEY_LOCAL_MACHINE) return ERROR_ACCESS_DENIED;
  Resolved f = HandleFolder(key, false);
  if (f.result != ERROR_SUCCESS) return f.result;
  const char* text = reinterpret_cast<const char*>(data);
  // Stops at the first NUL or at size, whichever comes first, so "abc" stores the same text with
  // size 3 as with size 4. Null data, accepted with size 0, stores an empty string.
  const std::string value(text, data ? strnlen(text, size) : 0);
  // Held from before the read until after the write. If it were taken only for the write, a value
  // set by another writer in between would be lost.
  FolderLock lock(f.folder, true);
  if (!lock.ok()) return ERROR_KEY_DELETED;
  std::vector<Value> values;
  if (LONG r = ReadValues(f.folder, &values); r != ERROR_SUCCESS) return r;
  // An existing value keeps the spelling of its name and its place in the file; only its data
  // changes.
  if (auto it = FindValue(values, name); it != values.end())
    it->data = value;
  else
    values.push_back({name ? name : "", value});
  return WriteValues(f.folder, values);
}

LONG RegDeleteValue(HKEY key, const char* name) {
  if (!IsValidHandle(key)) return ERROR_INVALID_HANDLE;
  if (!(Rights(key) & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Resolved f = HandleFolder(key, false);
  if (f.result != ERROR_SUCCESS) return f.result;
  FolderLock lock(f.folder, true);
  std::vector<Value> values;
  if (LONG r = ReadValues(f.folder, &values); r != ERROR_SUCCESS) return r;
  auto it = FindValue(values, name);
  // Leaves before the write, so the file stays untouched when there is nothing to delete.
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  values.erase(it);
  return WriteValues(f.folder, values);
}

LONG RegDeleteKey(HKEY key, const char* subkey) {
  // An empty path would resolve to key itself, which this call does not delete.
  if (!subkey || !*subkey) return ERROR_INVALID_PARAMETER;
  Resolved r = Locate(key, subkey);
  if (r.result != ERROR_SUCCESS) return r.result;
  if (!ListSubkeys(r.folder).empty()) return ERROR_ACCESS_DENIED;
  std::error_code ec;
  // Takes the values file and any leftover temporary file along with the folder. Handles still
  // open on the key remain valid to close, but reading or setting values through them then gives
  // ERROR_KEY_DELETED.
  std::filesystem::remove_all(r.folder, ec);
  return ec ? FromErrno(ec.value()) : ERROR_SUCCESS;
}

LONG RegDeleteTree(HKEY key, const char* subkey) {
  std::vector<std::string> parts;
  Resolved r = Locate(key, subkey, &parts);
  if (r.result != ERROR_SUCCESS) return r.result;
  std::error_code ec;
  // The parsed levels decide, so a null and an empty subkey both lead to the branch that keeps the
  // key.
  if (!parts.empty()) {
    std::filesystem::remove_all(r.folder, ec);
    return ec ? FromErrno(ec.value()) : ERROR_SUCCESS;
  }
  // The key itself stays: its subkeys and values go.
  for (const auto& [name, disk] : ListSubkeys(r.folder)) {
    std::filesystem::remove_all(r.folder + "/" + disk, ec);
    // Stops at the first failure; subkeys already removed stay removed, and the values are not yet
    // touched.
    if (ec) return FromErrno(ec.value());
  }
  FolderLock lock(r.folder, true);
  // A key that never had a value has no file to remove, so ENOENT counts as success.
  if (unlink((r.folder + "/" + kValuesFile).c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  return ERROR_SUCCESS;
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_size) {
  if (!IsValidHandle(key)) return ERROR_INVALID_HANDLE;
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  Resolved f = HandleFolder(key, false);
  if (f.result != ERROR_SUCCESS) return f.result;
  const auto keys = ListSubkeys(f.folder);
  // The list is made anew at each call, so changes between calls shift the indexes. After the
  // subkey at index 0 is deleted, the former index 1 is at 0; a loop that deletes as it goes must
  // keep asking for 0.
  if (index >= keys.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& n = keys[index].first;
  if (*name_size < n.size() + 1) {
    *name_size = DWORD(n.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(name, n.c_str(), n.size() + 1);
  *name_size = DWORD(n.size());
  return ERROR_SUCCESS;
}
