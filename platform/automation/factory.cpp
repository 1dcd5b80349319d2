/*
 * Finds classes through the registry, loads their modules and creates objects through class
 * factories. On the container side, a ProgID becomes a CLSID, the CLSID a module path, and the
 * module's exported DllGetClassObject returns a factory that makes the object. On the module side,
 * GetClassObject picks the factory from a table of ClassInfo records, and the register functions
 * write or remove the matching keys. The module and factory maps each have a mutex of their own
 * and live as long as the process.
 */
#include "platform/automation/factory.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/automation/reg_util.h"
#include "platform/thread/mutex.h"

namespace {

using automation_internal::GetKeyString;
using automation_internal::SetKeyString;

// The factory object of one class: a module-lifetime object, so its references only lock the server.
class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(const ClassInfo& info) : info_(info) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // No count is kept per factory: a reference is one lock on the module, and the returned 2 and 1
  // are only nominal values. Release therefore never deletes the object, but an unbalanced AddRef
  // would keep CanUnloadNow at S_FALSE.
  ULONG AddRef() override {
    ComModule::Lock(true);
    return 2;
  }
  ULONG Release() override {
    ComModule::Lock(false);
    return 1;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The out pointer is already null here, so a refused aggregation leaves the caller nothing to
    // release.
    if (outer) return CLASS_E_NOAGGREGATION;
    return info_.create(iid, object);
  }
  HRESULT LockServer(bool lock) override {
    ComModule::Lock(lock);
    return S_OK;
  }

 private:
  // Held by reference, so the ClassInfo must outlive the factory, which is never freed. Use tables
  // of static duration.
  const ClassInfo& info_;
};

// Guards both the module map and the last load error.
Mutex g_modules_mutex;
std::map<std::string, void*>& Modules() REQUIRES(g_modules_mutex) {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static auto* modules = new std::map<std::string, void*>();
  return *modules;
}
std::string& LoadError() REQUIRES(g_modules_mutex) {
  static auto* error = new std::string();
  return *error;
}

// One factory per class for the module's life (never freed: the module is never unloaded).
Mutex g_factories_mutex;
// Keyed by the address of the record, not by CLSID: the same class listed in two tables gets two
// factories.
std::map<const ClassInfo*, ClassFactory*>& Factories() REQUIRES(g_factories_mutex) {
  static auto* factories = new std::map<const ClassInfo*, ClassFactory*>();
  return *factories;
}

using GetClassObjectFn = HRESULT (*)(const CLSID*, const IID*, void**);

}  // namespace

HRESULT GetClassObject(std::span<const ClassInfo> classes, REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  for (const ClassInfo& info : classes) {
    if (!(info.clsid == clsid)) continue;
    // Held across lookup and creation, so two threads asking at once share one factory.
    MutexLock g(g_factories_mutex);
    ClassFactory*& f = Factories()[&info];
    if (!f) f = new ClassFactory(info);
    // The reference handed out here counts as a module lock until the caller releases it.
    return f->QueryInterface(iid, object);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

bool RegisterClassObject(const ClassInfo& info, const std::string& module_path) {
  const std::string clsid = StringFromGUID(info.clsid);
  const std::string key = "CLSID\\" + clsid;
  // The chain stops at the first key that fails, and the later steps are then skipped through ok.
  bool ok = SetKeyString(HKEY_CLASSES_ROOT, key, nullptr, info.type_name) == ERROR_SUCCESS &&
            SetKeyString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr, module_path) == ERROR_SUCCESS &&
            SetKeyString(HKEY_CLASSES_ROOT, key + "\\ProgID", nullptr, info.progid) == ERROR_SUCCESS &&
            SetKeyString(HKEY_CLASSES_ROOT, info.progid, nullptr, info.type_name) == ERROR_SUCCESS &&
            SetKeyString(HKEY_CLASSES_ROOT, std::string(info.progid) + "\\CLSID", nullptr, clsid) == ERROR_SUCCESS;
  if (ok && info.threading_model)
    ok = SetKeyString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel", info.threading_model) ==
         ERROR_SUCCESS;
  if (ok && info.control) {
    char bitmap[16], status[16];
    // Appended to the module path as the bitmap's resource id: 101 gives "path, 101". The longest
    // int needs 14 bytes with its NUL.
    std::snprintf(bitmap, sizeof bitmap, ", %d", info.toolbox_bitmap);
    std::snprintf(status, sizeof status, "%u", info.misc_status);
    ok = SetKeyString(HKEY_CLASSES_ROOT, key + "\\Control", nullptr, "") == ERROR_SUCCESS &&
         SetKeyString(HKEY_CLASSES_ROOT, key + "\\ToolboxBitmap32", nullptr, module_path + bitmap) == ERROR_SUCCESS &&
         SetKeyString(HKEY_CLASSES_ROOT, key + "\\MiscStatus", nullptr, "0") == ERROR_SUCCESS &&
         SetKeyString(HKEY_CLASSES_ROOT, key + "\\MiscStatus\\1", nullptr, status) == ERROR_SUCCESS;
    if (ok && info.typelib) {
      char version[16];
      std::snprintf(version, sizeof version, "%u.%u", info.typelib->major, info.typelib->minor);
      ok = SetKeyString(HKEY_CLASSES_ROOT, key + "\\TypeLib", nullptr, StringFromGUID(info.typelib->libid)) ==
               ERROR_SUCCESS &&
           SetKeyString(HKEY_CLASSES_ROOT, key + "\\Version", nullptr, version) == ERROR_SUCCESS;
    }
  }
  return ok;
}

bool UnregisterClassObject(const ClassInfo& info) {
  const std::string key = "CLSID\\" + StringFromGUID(info.clsid);
  const LONG a = RegDeleteTree(HKEY_CLASSES_ROOT, key.c_str());
  // Both trees are removed before either result is judged, so a failure on the first does not
  // leave the second behind.
  const LONG b = RegDeleteTree(HKEY_CLASSES_ROOT, info.progid);
  // A class that was never registered is not an error to remove.
  return (a == ERROR_SUCCESS || a == ERROR_FILE_NOT_FOUND) && (b == ERROR_SUCCESS || b == ERROR_FILE_NOT_FOUND);
}

HRESULT CLSIDFromProgID(const OLECHAR* progid, CLSID* clsid) {
  if (!progid || !clsid) return E_INVALIDARG;
  size_t n = 0;
  while (progid[n]) ++n;
  const std::string name = WideToAnsi(std::u16string_view(progid, n));
  // A backslash would turn the name into a deeper registry path and reach keys that are not
  // ProgIDs.
  if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  const std::string text = GetKeyString(HKEY_CLASSES_ROOT, name + "\\CLSID");
  // Text that is not a well-formed GUID, empty text included, fails here and leaves *clsid
  // untouched.
  return GUIDFromString(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  const std::string path = GetKeyString(HKEY_CLASSES_ROOT, "CLSID\\" + StringFromGUID(clsid) + "\\InprocServer32");
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  void* module = nullptr;
  {
    // Covers lookup and dlopen together, so concurrent callers load a path once. It is released
    // before the module's own function runs, which may itself come back to create another class.
    MutexLock g(g_modules_mutex);
    void*& handle = Modules()[path];
    if (!handle) {
      // RTLD_NOW makes unresolved symbols fail here and not at a later call. RTLD_LOCAL keeps each
      // module's symbols, DllGetClassObject among them, from satisfying references in others.
      handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* e = dlerror();
        LoadError() = e ? e : "";
        // The lookup inserted a null entry; dropping it leaves no trace of the failed path, and a
        // later call tries the load again. The reference handle is dangling from here on.
        Modules().erase(path);
        return CO_E_DLLNOTFOUND;
      }
    }
    module = handle;
  }
  auto get = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  return get(&clsid, &iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  // The factory reference is dropped on return; the new object holds its own.
  return factory->CreateInstance(outer, iid, object);
}

std::string LastModuleLoadError() {
  MutexLock g(g_modules_mutex);
  // Returns a copy made under the lock. A later successful load does not clear the message.
  return LoadError();
}
