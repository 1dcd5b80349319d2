// A container for the viewer control in a test, as a page's host is one: the module registered into
// a registry of the test's own, the control made by its ProgID, driven through IDispatch, its events
// collected by a sink on its connection point, and (with a display) activated in a window.
#pragma once

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/automation/factory.h"
#include "platform/automation/olecontrol.h"
#include "platform/automation/safety.h"
#include "platform/automation/window_frame.h"
#include "viewer/event_recorder.h"
#include "viewer/viewer_test_support.h"

namespace tovex::testing {

inline constexpr const char16_t* kViewerProgId = u"KVVIEWERX.KVViewerXCtrl.1";

inline std::string ViewerModulePath() { return TOVEXVIEW_MODULE_PATH; }

// Calls one of the module's exported entry points.
inline HRESULT CallModuleEntry(const char* name) {
  void* module = dlopen(ViewerModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return E_FAIL;
  auto entry = reinterpret_cast<HRESULT (*)()>(dlsym(module, name));
  return entry ? entry() : E_FAIL;
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    std::filesystem::create_directories(home_);
    ASSERT_EQ(CallModuleEntry("DllRegisterServer"), S_OK);
  }

  // Makes the control by its ProgID and advises the recorder.
  void Create() {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kViewerProgId, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control_.put_void()), S_OK)
        << LastModuleLoadError();
    auto points = control_.As<IConnectionPointContainer>();
    ASSERT_TRUE(points);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(points->FindConnectionPoint(kEventsIID(), point_.put()), S_OK);
    ASSERT_EQ(point_->Advise(static_cast<IDispatch*>(&events_), &cookie_), S_OK);
  }

  // The event interface's IID, as a container learns it from the class information.
  IID kEventsIID() {
    auto provide = control_.As<IProvideClassInfo>();
    ComPtr<ITypeInfo> cls, events;
    if (!provide || FAILED(provide->GetClassInfo(cls.put()))) return IID_NULL;
    for (UINT i = 0; i < 2; ++i) {
      int flags = 0;
      cls->GetImplTypeFlags(i, &flags);
      if (flags & IMPLTYPEFLAG_FSOURCE) cls->GetRefTypeInfo(i, events.put());
    }
    TYPEATTR attr{};
    if (!events || FAILED(events->GetTypeAttr(&attr))) return IID_NULL;
    return attr.guid;
  }

  // Opens a container window and activates the control in it.
  void Activate(int width = 320, int height = 240) {
    ASSERT_TRUE(container_.CreateFrame("viewer test container", RECT{0, 0, width + 20, height + 20}));
    auto ole = control_.As<IOleObject>();
    ASSERT_TRUE(ole);
    const RECT pos{10, 10, 10 + width, 10 + height};
    ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, container_.GetSafeHwnd(), &pos), S_OK);
    auto window = control_.As<IOleInPlaceObject>();
    ASSERT_TRUE(window);
    ASSERT_EQ(window->GetWindow(&hwnd_), S_OK);
    PumpMessages(50);
  }

  void TearDown() override {
    if (control_) {
      if (auto ole = control_.As<IOleObject>()) ole->Close(OLECLOSE_NOSAVE);
      if (point_) point_->Unadvise(cookie_);
      point_ = nullptr;
      control_ = nullptr;
    }
    container_.DestroyWindow();
  }

  Variant Call(std::u16string_view name, std::vector<Variant> args = {}, HRESULT* hr = nullptr) {
    Variant result;
    const HRESULT r = InvokeByName(control_.get(), name, DISPATCH_METHOD, args, &result);
    if (hr) *hr = r;
    EXPECT_TRUE(SUCCEEDED(r) || hr) << "call of " << WideToAnsi(name) << " failed: 0x" << std::hex << r;
    return result;
  }
  bool CallBool(std::u16string_view name, std::vector<Variant> args = {}) {
    Variant r = Call(name, std::move(args));
    EXPECT_EQ(r.vt, VT_BOOL) << WideToAnsi(name);
    return r.vt == VT_BOOL && r.boolVal == VARIANT_TRUE;
  }
  Variant Get(std::u16string_view name) {
    Variant result;
    EXPECT_EQ(InvokeByName(control_.get(), name, DISPATCH_PROPERTYGET, {}, &result), S_OK) << WideToAnsi(name);
    return result;
  }
  void Put(std::u16string_view name, Variant value) {
    EXPECT_EQ(InvokeByName(control_.get(), name, DISPATCH_PROPERTYPUT, std::vector<Variant>{value}, nullptr), S_OK)
        << WideToAnsi(name);
  }
  // Makes the control safe for untrusted callers, as a page's container does before scripting.
  void RunAsPage() {
    auto safety = control_.As<IObjectSafety>();
    ASSERT_TRUE(safety);
    ASSERT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                INTERFACESAFE_FOR_UNTRUSTED_CALLER),
              S_OK);
  }

  bool PumpUntil(const std::function<bool()>& done, uint32_t timeout_ms = 15000) {
    return PumpMessages(timeout_ms, done);
  }
  bool WaitForEvent(DISPID id, const std::function<bool(const FiredEvent&)>& match = {}, uint32_t timeout_ms = 15000) {
    return PumpUntil(
        [&] {
          for (const FiredEvent& e : events_.events)
            if (e.id == id && (!match || match(e))) return true;
          return false;
        },
        timeout_ms);
  }

  TempFolder temp_;
  std::string home_ = temp_ / "home";
  ScopedEnv registry_env_{"TOVEX_REGISTRY", temp_ / "hklm"};
  ScopedEnv home_env_{"HOME", home_};
  ScopedEnv state_env_{"XDG_STATE_HOME", temp_ / "state"};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", temp_ / "config"};  // no user-dirs.dirs: ~/Videos, ~/Pictures
  ComPtr<IDispatch> control_;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  EventRecorder events_;
  CWnd container_;
  HWND hwnd_ = 0;
};

}  // namespace tovex::testing
