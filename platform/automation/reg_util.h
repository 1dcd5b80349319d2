// Registry writes shared by the type library and class registration of this layer.
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace automation_internal {

// Creates root\path (every missing level) and sets its value `name` (null: the default value).
inline LONG SetKeyString(HKEY root, const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  LONG r = RegCreateKeyEx(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr);
  if (r != ERROR_SUCCESS) return r;
  r = RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(key);
  return r;
}

// The default value of root\path, or "" when the key or value is missing.
inline std::string GetKeyString(HKEY root, const std::string& path, const char* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::string value;
  DWORD size = 0;
  if (RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 0) {
    value.resize(size);
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size) == ERROR_SUCCESS)
      value.resize(size > 0 ? size - 1 : 0);
    else
      value.clear();
  }
  RegCloseKey(key);
  return value;
}

// Whether root\path exists.
inline bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace automation_internal
