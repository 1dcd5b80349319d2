// The registry: a file-backed store of keys and string values.
//
// Layout on disk: HKEY_LOCAL_MACHINE is a folder, named by the environment variable TOVEX_REGISTRY
// when it is set and not empty, else $XDG_DATA_HOME/tovex/registry (default ~/.local/share/...), so
// each user has a machine key of their own. Every key is a sub-folder of its parent key; the key's
// values live in one file ".values" inside its folder. HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes.
// The variables are read at every call that starts from a root key.
//
// Contract:
// - Key and value names are UTF-8 and compared case-insensitively (ASCII letters); a key keeps the
//   spelling it was created with. Key paths separate levels with '\'. A name may hold any character
//   but '\' (keys) and NUL; names that the file system cannot hold as they stand are escaped on disk.
// - Values are strings (REG_SZ) of UTF-8 bytes: RegSetValueEx stores the bytes up to the first NUL of
//   the data; RegQueryValueEx returns them with one terminating NUL, its size counted in bytes.
// - Every change of a key's values writes a new ".values" file beside the old one and renames it
//   over the old one, under an exclusive lock of the key's folder, so a crash or a concurrent writer
//   in another process never leaves a half-written or mixed key: readers see the old values or the
//   new ones.
// - Results are the Windows error numbers below; ERROR_SUCCESS (0) is success. A key handle is
//   used by one thread at a time; different handles may be used by different threads.
#pragma once

#include <cstdint>
#include <string>

using LONG = int32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using REGSAM = uint32_t;
struct RegistryKey;
using HKEY = RegistryKey*;

// Predefined keys: tags, never dereferenced.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t(0x80000000u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002u));

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;   // no such key or value
constexpr LONG ERROR_ACCESS_DENIED = 5;    // the handle lacks the right, or the file system refused
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;      // the buffer is too small; *size holds the size needed
constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;  // the hive folder or a file in it cannot be used
constexpr LONG ERROR_KEY_DELETED = 1018;   // the key of the handle was deleted

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key below `key` (null or empty subkey: the key itself, as a new handle).
LONG RegOpenKeyEx(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result);
// Opens the key, creating every missing level; *disposition (may be null) says which happened.
// Needs KEY_CREATE_SUB_KEY on `key` when a level is missing (predefined keys have every right).
LONG RegCreateKeyEx(HKEY key, const char* subkey, DWORD reserved, char* key_class, DWORD options,
                    REGSAM access, const void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// Null data: *size receives the size needed. Needs KEY_QUERY_VALUE. A null or empty name is the
// key's default value.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// Only REG_SZ (anything else: ERROR_INVALID_PARAMETER). Needs KEY_SET_VALUE; the machine key itself
// holds no values (ERROR_ACCESS_DENIED), only its subkeys do.
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);
// Deletes subkey of key with its values; fails with ERROR_ACCESS_DENIED when it has subkeys.
LONG RegDeleteKey(HKEY key, const char* subkey);
// Deletes subkey (null: everything below key, keeping key itself) with all its subkeys and values.
LONG RegDeleteTree(HKEY key, const char* subkey);
// The name of the index-th subkey (in name order) with its NUL; *name_size is the buffer size in,
// the name's length out (ERROR_MORE_DATA when it does not fit); ERROR_NO_MORE_ITEMS past the last.
// (The Windows call's reserved, class and time arguments are left out.)
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* name_size);

// The folder that holds HKEY_LOCAL_MACHINE now (the environment variables above); empty when neither
// TOVEX_REGISTRY, XDG_DATA_HOME nor HOME is set.
std::string RegistryMachineFolder();
