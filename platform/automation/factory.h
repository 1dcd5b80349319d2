// Class factories, module life, class registration and creation through the registry.
//
// A module lists its creatable classes as ClassInfo records. Its DllGetClassObject hands out their
// factories (GetClassObject), its DllCanUnloadNow asks ComModule whether any object or lock remains,
// and its DllRegisterServer/DllUnregisterServer write and remove their keys (RegisterClassObject):
//   HKCR\CLSID\{clsid}                   = type name
//   HKCR\CLSID\{clsid}\InprocServer32    = module path [ThreadingModel = model]
//   HKCR\CLSID\{clsid}\ProgID            = progid
//   HKCR\CLSID\{clsid}\Control, \ToolboxBitmap32 = "path, n", \MiscStatus\1 = status, \TypeLib, \Version
//                                          (controls only)
//   HKCR\progid = type name, HKCR\progid\CLSID = {clsid}
// A container makes an object by ProgID (CLSIDFromProgID, then CoCreateInstance): the module named
// under InprocServer32 is loaded with dlopen (once per process; it stays loaded) and asked through its
// exported DllGetClassObject.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "platform/automation/oleauto.h"
#include "platform/automation/typeinfo.h"

using DWORD = uint32_t;

constexpr DWORD CLSCTX_INPROC_SERVER = 1;

// Objects and server locks alive in this module (this copy of the layer).
class ComModule {
 public:
  static void ObjectCreated() { objects_.fetch_add(1); }
  static void ObjectDestroyed() { objects_.fetch_sub(1); }
  static void Lock(bool lock) { lock ? locks_.fetch_add(1) : locks_.fetch_sub(1); }
  static long ObjectCount() { return objects_.load(); }
  // S_OK when nothing is alive or locked, else S_FALSE.
  static HRESULT CanUnloadNow() { return objects_.load() == 0 && locks_.load() == 0 ? S_OK : S_FALSE; }

 private:
  static inline std::atomic<long> objects_{0};
  static inline std::atomic<long> locks_{0};
};

struct ClassInfo {
  CLSID clsid;
  const char* progid;
  const char* type_name;
  // Makes an object and queries iid on it (aggregation is not supported: outer must be null).
  HRESULT (*create)(REFIID iid, void** object);
  const char* threading_model;  // null: no ThreadingModel value
  bool control;                 // registers the Control, ToolboxBitmap32, MiscStatus and TypeLib keys
  DWORD misc_status;
  int toolbox_bitmap;
  const TypeLibInfo* typelib;
};

// What DllGetClassObject answers: the factory of clsid (CLASS_E_CLASSNOTAVAILABLE if unknown).
HRESULT GetClassObject(std::span<const ClassInfo> classes, REFCLSID clsid, REFIID iid, void** object);

// false when a key cannot be written (what was written stays; unregistering removes it).
bool RegisterClassObject(const ClassInfo& info, const std::string& module_path);
bool UnregisterClassObject(const ClassInfo& info);

// CO_E_CLASSSTRING when progid is not registered.
HRESULT CLSIDFromProgID(const OLECHAR* progid, CLSID* clsid);
// REGDB_E_CLASSNOTREG when the class has no InprocServer32; CO_E_DLLNOTFOUND when the module cannot be
// loaded; CO_E_ERRORINDLL when it exports no DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// The module's loader message when CoGetClassObject last failed to load one (for a container's error
// report), or "".
std::string LastModuleLoadError();
