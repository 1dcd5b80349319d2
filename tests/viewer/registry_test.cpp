// The file-backed registry: keys, string values, roots from the environment, atomic writes.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "viewer/viewer_test_support.h"

namespace {

using tovex::testing::ReadFile;
using tovex::testing::ScopedEnv;
using tovex::testing::TempFolder;

// The size is in bytes and includes the terminating NUL, hence the + 1.
LONG SetString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
}

// The value's text, or "<error N>".
std::string GetString(HKEY key, const char* name) {
  // Much larger than the longest value written in these tests, 20000 characters and a NUL, so a
  // short buffer is not an expected outcome here.
  std::vector<char> buf(100000);
  DWORD size = DWORD(buf.size()), type = 0;
  const LONG r = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (r != ERROR_SUCCESS) return "<error " + std::to_string(r) + ">";
  // Holds each read to the rule that the size counts a final NUL: "12345" comes back as 6 bytes
  // and is returned without the last. Size 0 is tested first because size - 1 would wrap around.
  if (type != REG_SZ || size == 0 || buf[size - 1] != 0) return "<bad size or type>";
  return std::string(buf.data(), size - 1);
}

class RegistryTest : public ::testing::Test {
 protected:
  // The order of the members matters. hive_ is built from temp_ and env_ from hive_, and they are
  // torn down in reverse, so the variable stops naming the folder before temp_ goes. The hive
  // itself is not created here, which lets a test put something else in its place.
  TempFolder temp_;
  std::string hive_ = temp_ / "hklm";
  ScopedEnv env_{"TOVEX_REGISTRY", hive_};
};

TEST_F(RegistryTest, CreatedKeyHoldsStringsUnderAnySpelling) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tovexview\\OCX", 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetString(key, "RecordDisk", "/mnt/e/"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "CapturePath", "/home/u/Pictures"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "recorddisk", "/mnt/d/"), ERROR_SUCCESS);  // same value, other spelling
  RegCloseKey(key);

  HKEY again = nullptr;
  // Every part is spelled differently from the creating call, so the match has to ignore case at
  // each level and not just in the last name.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\TOVEXVIEW\\ocx", 0, KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_EQ(GetString(again, "RECORDDISK"), "/mnt/d/");
  EXPECT_EQ(GetString(again, "CapturePath"), "/home/u/Pictures");
  // Error 2 is ERROR_FILE_NOT_FOUND, which is used for a missing value as well as for a missing
  // key.
  EXPECT_EQ(GetString(again, "Missing"), "<error 2>");
  RegCloseKey(again);

  HKEY existing = nullptr;
  // Creating a key that exists opens it, and the disposition is what tells the two apart. The
  // third spelling must not add a second folder beside the first.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tovexview\\OCX", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &existing, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(existing);
  // The first spelling is kept on disk: one folder per level.
  EXPECT_TRUE(std::filesystem::is_directory(hive_ + "/SOFTWARE/Tovexview/OCX"));
  EXPECT_FALSE(std::filesystem::exists(hive_ + "/Software"));
  // The values are readable text.
  EXPECT_NE(ReadFile(hive_ + "/SOFTWARE/Tovexview/OCX/.values").find("sz CapturePath /home/u/Pictures\n"),
            std::string::npos);
}

TEST_F(RegistryTest, QuerySizesAndShortBuffers) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "v", "12345"), ERROR_SUCCESS);
  DWORD size = 0, type = 0;
  // A null buffer asks for the size alone and succeeds.
  ASSERT_EQ(RegQueryValueEx(key, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);  // the NUL counts
  EXPECT_EQ(type, REG_SZ);
  char small[3] = {'x', 'x', 'x'};
  // The size goes in as the room available and comes out as the room needed: 3 goes in, the call
  // fails, and 6 comes out for a second try.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  // Data stops at the first NUL; a size without NUL is accepted.
  const char raw[] = {'a', 'b', 0, 'c'};
  ASSERT_EQ(RegSetValueEx(key, "raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), sizeof raw), ERROR_SUCCESS);
  // Four bytes went in, but the text ends at the NUL in the third, so only "ab" is kept.
  EXPECT_EQ(GetString(key, "raw"), "ab");
  ASSERT_EQ(RegSetValueEx(key, "nonul", 0, REG_SZ, reinterpret_cast<const BYTE*>("xyz"), 3), ERROR_SUCCESS);
  // GetString insists on a final NUL, so this also shows that one was added to the three bytes
  // stored without it.
  EXPECT_EQ(GetString(key, "nonul"), "xyz");
  // The default value (empty name) and an empty string.
  ASSERT_EQ(SetString(key, nullptr, "default"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "empty", ""), ERROR_SUCCESS);
  // A null name on writing and an empty name on reading mean the same value.
  EXPECT_EQ(GetString(key, ""), "default");
  EXPECT_EQ(GetString(key, "empty"), "");
  // Type 4 is REG_DWORD. It is refused outright and not stored as text.
  EXPECT_EQ(RegSetValueEx(key, "dword", 0, 4, reinterpret_cast<const BYTE*>("1234"), 4), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(RegistryTest, NamesThatTheFileSystemCannotHoldRoundTrip) {
  // Raw, these would break the storage: a slash would add a folder level, ".." would leave the
  // parent, and blanks or tabs could be taken for separators in the values file. Each is used both
  // as a key name and as a value name.
  const char* names[] = {"a/b", ".avi", "..", "with space", "50%", "-", "tab\there", "\xe5\xbd\x95"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string("Root\\") + name).c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The value holds a line break because the values file keeps one value to a line, and an
    // unescaped break would cut it in two.
    ASSERT_EQ(SetString(key, name, std::string("line1\nline2 ") + name), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string("Root\\") + name).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(key, name), std::string("line1\nline2 ") + name);
    RegCloseKey(key);
  }
  // Every key is a folder directly below Root: no name became a path or a dot entry.
  HKEY root = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Root", 0, KEY_READ, &root), ERROR_SUCCESS);
  size_t count = 0;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // The size is both input and output, so it is set again for every item. On return it leaves
    // the NUL out, unlike the size of a value.
    DWORD size = sizeof name;
    const LONG r = RegEnumKeyEx(root, i, name, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(size, strlen(name));
    ++count;
  }
  EXPECT_EQ(count, std::size(names));
  RegCloseKey(root);
  size_t folders = 0;
  // Adds one for each folder, so the folders on disk are counted independently of the enumeration.
  // Had ".." climbed out of Root, there would be seven instead of eight.
  for (const auto& e : std::filesystem::directory_iterator(hive_ + "/Root")) folders += e.is_directory();
  EXPECT_EQ(folders, std::size(names));
}

TEST_F(RegistryTest, OpeningAndRightsFailures) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tovexview\\OCX", 0, KEY_ALL_ACCESS, &key), ERROR_FILE_NOT_FOUND);
  // A failed open leaves no handle behind that could be used or closed by mistake.
  EXPECT_EQ(key, nullptr);
  // Two backslashes enclose an empty name, which is an error in the path and not a missing key.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "a\\\\b", 0, KEY_READ, &key), ERROR_INVALID_PARAMETER);
  // Neither a root nor a handle that was ever opened; it must be recognised without being followed
  // as a pointer.
  EXPECT_EQ(RegOpenKeyEx(reinterpret_cast<HKEY>(uintptr_t(0x1234)), "a", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);

  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY reader = nullptr;
  // Rights belong to the handle and not to the key: the same K refuses a write through this one
  // and accepts it below through one opened with KEY_SET_VALUE.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(SetString(reader, "v", "x"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyEx(reader, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(reader);
  HKEY writer = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  EXPECT_EQ(SetString(writer, "v", "x"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(writer, "v"), "<error 5>");  // no query right
  RegCloseKey(writer);
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "v", "x"), ERROR_ACCESS_DENIED);  // values live in subkeys
}

// The file is put in place before the first registry call, so there is no folder in which a key
// could be made.
TEST_F(RegistryTest, HiveThatIsNotAFolderFailsEveryCall) {
  { std::ofstream(hive_) << "not a folder"; }
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tovexview\\OCX", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr),
            ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(key, nullptr);
  EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  // The failed create must not have replaced or changed the file it ran into.
  EXPECT_EQ(ReadFile(hive_), "not a folder");
}

TEST_F(RegistryTest, FileInPlaceOfAKeyBlocksOnlyThatKey) {
  std::filesystem::create_directories(hive_ + "/SOFTWARE/Classes");
  { std::ofstream(hive_ + "/SOFTWARE/Classes/TypeLib") << "x"; }
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "TypeLib\\{1}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_REGISTRY_IO_FAILED);
  // A sibling of the blocked name still works, so the failure stays with the one key and does not
  // spread to the parent.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{1}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\CLASSES\\clsid\\{1}", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingKeysValuesAndTrees) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "v", "1"), ERROR_SUCCESS);
  // Deleting a single key never takes subkeys along; that is left to RegDeleteTree.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED);  // it has a subkey
  EXPECT_EQ(RegDeleteValue(key, "V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(key, "v"), ERROR_FILE_NOT_FOUND);
  // C goes although key is still open on it, which the next line then makes use of.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "a\\b\\c"), ERROR_SUCCESS);
  // The error differs from "not found", and the write must not bring the deleted folder back.
  EXPECT_EQ(SetString(key, "v", "2"), ERROR_KEY_DELETED);  // the open handle outlived its key
  RegCloseKey(key);

  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "A\\B\\C\\D", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "keep?", "no"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTree(key, nullptr), ERROR_SUCCESS);  // everything below A, A stays
  // The values of A itself are gone too, although the key and its handle remain usable.
  EXPECT_EQ(GetString(key, "keep?"), "<error 2>");
  char name[16];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumKeyEx(key, 0, name, &size), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
  // With a name given, the tree's top key is deleted as well, unlike the call with null above.
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "A"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// The order of choice is TOVEX_REGISTRY, then XDG_DATA_HOME, then HOME. Each inner scope ends its
// override before the next source is tried, and the folder must be worked out on every call, since
// a remembered one would fail the later checks.
TEST(RegistryRoot, EnvironmentNamesTheMachineFolderWithAPerUserDefault) {
  TempFolder temp;
  {
    ScopedEnv reg("TOVEX_REGISTRY", temp / "explicit");
    EXPECT_EQ(RegistryMachineFolder(), temp / "explicit");
  }
  ScopedEnv reg("TOVEX_REGISTRY", nullptr);
  {
    ScopedEnv data("XDG_DATA_HOME", temp / "data");
    EXPECT_EQ(RegistryMachineFolder(), temp / "data/tovex/registry");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(std::filesystem::is_directory(temp / "data/tovex/registry/K"));
  }
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", temp.path());
  EXPECT_EQ(RegistryMachineFolder(), temp / ".local/share/tovex/registry");
}

// A writer killed in the middle of its writes leaves the key holding one whole earlier version.
TEST_F(RegistryTest, KilledWriterLeavesAWholeVersion) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child never returns into the test framework: it leaves through _exit or is killed. Each
  // version is one letter 20000 times over, so a mixture of two versions shows at once.
  if (child == 0) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) _exit(1);
    for (int i = 0;; ++i) SetString(k, "v", std::string(20000, char('a' + i % 26)));
  }
  // Wait until the child has written a few versions, then kill it at an arbitrary point.
  for (int i = 0; i < 2000; ++i) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &k), ERROR_SUCCESS);
    std::vector<char> buf(30000);
    DWORD size = DWORD(buf.size());
    const LONG r = RegQueryValueEx(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size);
    RegCloseKey(k);
    if (r == ERROR_SUCCESS) {
      // A concurrent reader sees whole versions only.
      ASSERT_EQ(size, 20001u);
      ASSERT_EQ(std::string(buf.data(), 20000), std::string(20000, buf[0]));
      if (i > 20) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // SIGKILL cannot be handled, so the writer gets no chance to finish or clean up. The wait makes
  // sure that it is gone before the key is read again.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const std::string v = GetString(key, "v");
  ASSERT_EQ(v.size(), 20000u);
  EXPECT_EQ(v, std::string(20000, v[0]));
  // Writing goes on normally; a temporary file left by the killed writer does not get in the way.
  EXPECT_EQ(SetString(key, "v", "after"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(key, "v"), "after");
  RegCloseKey(key);
}

// Two processes changing different values of one key lose neither change.
TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  constexpr int kWrites = 60;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // The first child is already writing while the second is started, so their writes can overlap.
    // Each opens its own handle and reports by exit code: 1 for a failed open, 2 for a failed
    // write.
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      HKEY k = nullptr;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) _exit(1);
      for (int i = 0; i < kWrites; ++i)
        if (SetString(k, ("writer" + std::to_string(c) + "_" + std::to_string(i)).c_str(), "x") != ERROR_SUCCESS)
          _exit(2);
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &key), ERROR_SUCCESS);
  // All values of a key share one file, so a writer that put back an old copy of it would drop the
  // other's additions. Hence all 120 names, 60 from each child, are looked up.
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(GetString(key, ("writer" + std::to_string(c) + "_" + std::to_string(i)).c_str()), "x");
  RegCloseKey(key);
}

}  // namespace
