// The control framework: an embeddable object with a window, an automation interface described by
// type information, events through a connection point, in-place activation and a version stamp as
// its persistent state.
//
// A container makes the object (factory.h), gives it a site, activates it in place with DoVerb
// (the object's window becomes a child of the container's window at the given rectangle), moves it
// with SetObjectRects, drives it through IDispatch, advises an event sink on the connection point of
// the default source interface, and ends with Close and the last Release.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/automation/connection.h"
#include "platform/automation/oleauto.h"
#include "platform/automation/typeinfo.h"
#include "platform/automation/window_frame.h"

inline constexpr IID IID_IOleObject{0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceObject{0x00000113, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleWindow{0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IProvideClassInfo{0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPersistStreamInit{0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};

constexpr int32_t OLEIVERB_PRIMARY = 0;
constexpr int32_t OLEIVERB_SHOW = -1;
constexpr int32_t OLEIVERB_HIDE = -3;
constexpr int32_t OLEIVERB_UIACTIVATE = -4;
constexpr int32_t OLEIVERB_INPLACEACTIVATE = -5;
constexpr int32_t OLEIVERB_PROPERTIES = -7;

constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
constexpr DWORD OLECLOSE_NOSAVE = 1;
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD USERCLASSTYPE_FULL = 1;
constexpr HRESULT OLEOBJ_S_INVALIDVERB = 0x00040180;

class IOleObject : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_IOleObject;
  virtual HRESULT SetClientSite(IUnknown* site) = 0;
  virtual HRESULT GetClientSite(IUnknown** site) = 0;
  // In-place activation (and show, primary, UI activation) makes the object's window a child of parent
  // at pos (parent coordinates), or moves it there when it exists; hide unmaps it; properties shows the
  // object's property page. Other verbs: OLEOBJ_S_INVALIDVERB.
  virtual HRESULT DoVerb(int32_t verb, HWND parent, const RECT* pos) = 0;
  virtual HRESULT Close(DWORD save_option) = 0;
  virtual HRESULT GetUserType(DWORD form, BSTR* name) = 0;
  virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;

 protected:
  ~IOleObject() = default;
};

class IOleWindow : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_IOleWindow;
  virtual HRESULT GetWindow(HWND* window) = 0;

 protected:
  ~IOleWindow() = default;
};

class IOleInPlaceObject : public IOleWindow {
 public:
  static constexpr const IID& kIID = IID_IOleInPlaceObject;
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT SetObjectRects(const RECT* pos, const RECT* clip) = 0;

 protected:
  ~IOleInPlaceObject() = default;
};

class IProvideClassInfo : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_IProvideClassInfo;
  virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;

 protected:
  ~IProvideClassInfo() = default;
};

// Persistence into a byte buffer (the stream of this platform's containers).
class IPersistStreamInit : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_IPersistStreamInit;
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual HRESULT IsDirty() = 0;  // S_OK when modified since the last save, else S_FALSE
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(const uint8_t* data, size_t size) = 0;
  virtual HRESULT Save(std::vector<uint8_t>* data, bool clear_dirty) = 0;

 protected:
  ~IPersistStreamInit() = default;
};

class COleControl : public CWnd,
                    public IDispatch,
                    public IConnectionPointContainer,
                    public IOleObject,
                    public IOleInPlaceObject,
                    public IProvideClassInfo,
                    public IPersistStreamInit {
 public:
  // info names the default interface and the event interface; the strings and tables outlive the object.
  COleControl(const CoClassInfo& info, const char* user_type, DWORD misc_status, uint16_t version_major,
              uint16_t version_minor);
  ~COleControl() override;

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID iid, const OLECHAR* const* names, UINT count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override;
  // IConnectionPointContainer
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;
  // IOleObject
  HRESULT SetClientSite(IUnknown* site) override;
  HRESULT GetClientSite(IUnknown** site) override;
  HRESULT DoVerb(int32_t verb, HWND parent, const RECT* pos) override;
  HRESULT Close(DWORD save_option) override;
  HRESULT GetUserType(DWORD form, BSTR* name) override;
  HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;
  // IOleInPlaceObject
  HRESULT GetWindow(HWND* window) override;
  HRESULT InPlaceDeactivate() override;
  HRESULT SetObjectRects(const RECT* pos, const RECT* clip) override;
  // IProvideClassInfo
  HRESULT GetClassInfo(ITypeInfo** info) override;
  // IPersistStreamInit: only the version stamp (major << 16 | minor, 4 bytes little-endian).
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override;
  HRESULT InitNew() override;
  HRESULT Load(const uint8_t* data, size_t size) override;
  HRESULT Save(std::vector<uint8_t>* data, bool clear_dirty) override;

 protected:
  // A member of the default interface, already checked and its arguments coerced (typeinfo.h).
  virtual HRESULT OnInvoke(DispatchCall& call) = 0;
  // Further interfaces of the object (not AddRef'ed; the base adds the reference), or null.
  virtual void* QueryExtraInterface(REFIID iid) { return nullptr; }
  // The container closes the object; the window is destroyed afterwards.
  virtual void OnClose() {}
  virtual void OnShowProperties() {}

  void FireEvent(DISPID id, std::initializer_list<Variant> args) { events_.Fire(id, args); }
  void SetModifiedFlag(bool modified = true) { modified_ = modified; }
  bool IsModified() const { return modified_; }
  const CoClassInfo& class_info() const { return info_; }

 private:
  const CoClassInfo& info_;
  const char* const user_type_;
  const DWORD misc_status_;
  const uint16_t version_major_, version_minor_;
  ULONG refs_ = 1;
  bool modified_ = false;
  ComPtr<IUnknown> site_;
  ConnectionPoint events_;
};
