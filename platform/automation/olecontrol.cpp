/*
 * Implements the container-facing side of an embeddable control: identity and lifetime, dispatch,
 * in-place window, and a four-byte persistent state. Every interface pointer handed out by the
 * base shares one reference count, and automation calls are routed through the type tables in
 * info_ before reaching the derived class's OnInvoke. The window is created on first activation
 * through DoVerb and may be destroyed and created again while the object lives. Close ends the
 * window but not the object, which goes with its last Release.
 */
#include "platform/automation/olecontrol.h"

#include "platform/automation/factory.h"

// The default source must not be null, since its iid is read here. The count starts at 1, so the
// creator already owns a reference.
COleControl::COleControl(const CoClassInfo& info, const char* user_type, DWORD misc_status, uint16_t version_major,
                         uint16_t version_minor)
    : info_(info),
      user_type_(user_type),
      misc_status_(misc_status),
      version_major_(version_major),
      version_minor_(version_minor),
      events_(static_cast<IConnectionPointContainer*>(this), info.default_source->iid) {
  ComModule::ObjectCreated();
}

// Sinks and site are let go before the window is destroyed. The derived part is already gone by
// now, so its overrides no longer run, and OnClose is not called from here.
COleControl::~COleControl() {
  events_.UnadviseAll();
  site_ = nullptr;
  DestroyWindow();
  ComModule::ObjectDestroyed();
}

HRESULT COleControl::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  void* p = nullptr;
  // IUnknown is answered through the IDispatch base: several bases derive from IUnknown, and COM
  // identity needs the same pointer on every query.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == info_.default_interface->iid)
    p = static_cast<IDispatch*>(this);
  else if (iid == IID_IConnectionPointContainer)
    p = static_cast<IConnectionPointContainer*>(this);
  else if (iid == IID_IOleObject)
    p = static_cast<IOleObject*>(this);
  else if (iid == IID_IOleWindow || iid == IID_IOleInPlaceObject)
    p = static_cast<IOleInPlaceObject*>(this);
  else if (iid == IID_IProvideClassInfo)
    p = static_cast<IProvideClassInfo*>(this);
  else if (iid == IID_IPersistStreamInit)
    p = static_cast<IPersistStreamInit*>(this);
  else
    p = QueryExtraInterface(iid);
  if (!p) return E_NOINTERFACE;
  // This one reference also covers pointers from QueryExtraInterface, which come back uncounted.
  AddRef();
  *object = p;
  return S_OK;
}

ULONG COleControl::Release() {
  // The count is copied first because refs_ no longer exists after the delete.
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT COleControl::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT COleControl::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADVARTYPE;
  return CreateTypeInfo(*info_.default_interface, info);
}

HRESULT COleControl::GetIDsOfNames(REFIID, const OLECHAR* const* names, UINT count, LCID, DISPID* ids) {
  return DispGetIDsOfNames(*info_.default_interface, names, count, ids);
}

HRESULT COleControl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO*, UINT* arg_error) {
  // Members may end with the container releasing the object (an event handler that lets it go).
  ComPtr<IDispatch> keep(static_cast<IDispatch*>(this));
  // No C++ exception leaves the object: a container may be C, and the call may come through C frames.
  try {
    return DispInvoke(*info_.default_interface, id, flags, params, result, arg_error,
                      [this](DispatchCall& call) { return OnInvoke(call); });
  } catch (...) {
    return DISP_E_EXCEPTION;
  }
}

HRESULT COleControl::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (!(iid == events_.events())) return CONNECT_E_NOCONNECTION;
  events_.AddRef();
  *point = &events_;
  return S_OK;
}

HRESULT COleControl::SetClientSite(IUnknown* site) {
  site_ = ComPtr<IUnknown>(site);
  return S_OK;
}

HRESULT COleControl::GetClientSite(IUnknown** site) {
  if (!site) return E_POINTER;
  *site = site_.get();
  if (site_) site_->AddRef();
  return S_OK;
}

HRESULT COleControl::DoVerb(int32_t verb, HWND parent, const RECT* pos) {
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_UIACTIVATE:
    case OLEIVERB_INPLACEACTIVATE:
      // With a window present, parent is ignored and a null pos just shows it where it is; only
      // the first activation needs both.
      if (GetSafeHwnd()) {
        if (pos) MoveWindow(*pos);
        ShowWindow(true);
        return S_OK;
      }
      if (!parent || !pos) return E_INVALIDARG;
      return CreateChild(parent, *pos) ? S_OK : E_FAIL;
    case OLEIVERB_HIDE:
      ShowWindow(false);
      return S_OK;
    case OLEIVERB_PROPERTIES:
      OnShowProperties();
      return S_OK;
    default:
      return OLEOBJ_S_INVALIDVERB;
  }
}

HRESULT COleControl::Close(DWORD) {
  // OnClose may lead the container to drop its last reference; this one keeps the object alive
  // until DestroyWindow has returned.
  ComPtr<IDispatch> keep(static_cast<IDispatch*>(this));
  OnClose();
  DestroyWindow();
  return S_OK;
}

HRESULT COleControl::GetUserType(DWORD, BSTR* name) {
  if (!name) return E_POINTER;
  *name = SysAllocString(AnsiToWide(user_type_));
  return S_OK;
}

HRESULT COleControl::GetMiscStatus(DWORD, DWORD* status) {
  if (!status) return E_POINTER;
  *status = misc_status_;
  return S_OK;
}

HRESULT COleControl::GetWindow(HWND* window) {
  if (!window) return E_POINTER;
  *window = GetSafeHwnd();
  return *window ? S_OK : E_FAIL;
}

HRESULT COleControl::InPlaceDeactivate() {
  // The object and its site stay, so a later DoVerb can create the window anew.
  DestroyWindow();
  return S_OK;
}

HRESULT COleControl::SetObjectRects(const RECT* pos, const RECT*) {
  if (!pos) return E_POINTER;
  return MoveWindow(*pos) ? S_OK : E_FAIL;
}

HRESULT COleControl::GetClassInfo(ITypeInfo** info) { return CreateClassTypeInfo(info_, info); }

HRESULT COleControl::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = info_.clsid;
  return S_OK;
}

HRESULT COleControl::IsDirty() { return modified_ ? S_OK : S_FALSE; }

HRESULT COleControl::InitNew() { return S_OK; }

HRESULT COleControl::Load(const uint8_t* data, size_t size) {
  if (!data || size < 4) return E_FAIL;
  // Bytes 02 00 01 00 give 0x00010002, major 1 and minor 2. The minor half and any bytes past the
  // fourth are not checked.
  const uint32_t version = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  // A stamp of a later major version is not ours to read.
  return (version >> 16) <= version_major_ ? S_OK : E_FAIL;
}

HRESULT COleControl::Save(std::vector<uint8_t>* data, bool clear_dirty) {
  if (!data) return E_POINTER;
  const uint32_t version = uint32_t(version_major_) << 16 | version_minor_;
  // The buffer's former content is replaced, not appended to.
  data->assign({uint8_t(version), uint8_t(version >> 8), uint8_t(version >> 16), uint8_t(version >> 24)});
  if (clear_dirty) modified_ = false;
  return S_OK;
}
