// libTovexview.so: the module of the viewer control. Its exports are the four entry points of a
// self-registering control module; everything else is reached through the objects they hand out.
#include <new>

#include "platform/automation/factory.h"
#include "platform/shell/shell.h"
#include "viewer/kvviewerx_ctrl.h"
#include "viewer/kvviewerx_typeinfo.h"

#define TOVEXVIEW_EXPORT extern "C" __attribute__((visibility("default")))

// The module's file version, read back by IsUpdateOcx.
TOVEX_FILE_VERSION(6, 5, 0, 1);

namespace {

template <class T>
HRESULT CreateObject(REFIID iid, void** object) {
  try {
    T* created = new T();
    const HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// CKVViewerXPropPage: the property page object; it has no controls and exchanges no data.
class CKVViewerXPropPage final : public ComObject<IUnknown> {
 public:
  CKVViewerXPropPage() { ComModule::ObjectCreated(); }

 private:
  ~CKVViewerXPropPage() override { ComModule::ObjectDestroyed(); }
};

constexpr DWORD kControlMiscStatus = 0x20191;

const ClassInfo kClasses[] = {
    {CLSID_KVViewerX, "KVVIEWERX.KVViewerXCtrl.1", "KVViewerX Control", &CreateObject<CKVViewerXCtrl>, "Apartment",
     true, kControlMiscStatus, 1, &kKVViewerXLib},
    {CLSID_KVViewerXPropPage, "KVVIEWERX.KVViewerXPropPage.1", "KVViewerX Property Page",
     &CreateObject<CKVViewerXPropPage>, nullptr, false, 0, 0, nullptr},
};

std::string ThisModule() { return GetModuleFileName(reinterpret_cast<const void*>(&kClasses)); }

}  // namespace

TOVEXVIEW_EXPORT HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** object) {
  if (!clsid || !iid) return E_INVALIDARG;
  try {
    return GetClassObject(kClasses, *clsid, *iid, object);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

TOVEXVIEW_EXPORT HRESULT DllCanUnloadNow() { return ComModule::CanUnloadNow(); }

TOVEXVIEW_EXPORT HRESULT DllRegisterServer() {
  try {
    const std::string path = ThisModule();
    if (path.empty() || FAILED(RegisterTypeLib(kKVViewerXLib, path))) return SELFREG_E_TYPELIB;
    for (const ClassInfo& c : kClasses)
      if (!RegisterClassObject(c, path)) return SELFREG_E_CLASS;
    return S_OK;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

TOVEXVIEW_EXPORT HRESULT DllUnregisterServer() {
  try {
    if (FAILED(UnRegisterTypeLib(kKVViewerXLib))) return SELFREG_E_TYPELIB;
    for (const ClassInfo& c : kClasses)
      if (!UnregisterClassObject(c)) return SELFREG_E_CLASS;
    return S_OK;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}
