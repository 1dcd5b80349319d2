// An event sink for tests: answers IDispatch and keeps every call it gets.
#pragma once

#include <functional>
#include <vector>

#include "platform/automation/oleauto.h"

namespace tovex::testing {

struct FiredEvent {
  DISPID id;
  std::vector<Variant> args;  // natural order
};

// An event sink that answers IDispatch and keeps every call.
class EventRecorder final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || (answers_dispatch && iid == IID_IDispatch)) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const OLECHAR* const*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    FiredEvent e{id, {}};
    for (UINT i = params->cArgs; i-- > 0;) {
      Variant v;
      VariantCopy(&v, &params->rgvarg[i]);
      e.args.push_back(v);
      // A sink that changes its arguments in place (allowed: they are its own).
      if (change_arguments) VariantChangeType(&params->rgvarg[i], &params->rgvarg[i], 0, VT_BSTR);
    }
    events.push_back(e);
    if (on_event) on_event(events.back());
    return S_OK;
  }
  std::vector<FiredEvent> Of(DISPID id) const {
    std::vector<FiredEvent> out;
    for (const FiredEvent& e : events)
      if (e.id == id) out.push_back(e);
    return out;
  }
  bool answers_dispatch = true;
  bool change_arguments = false;
  ULONG refs = 1;
  std::vector<FiredEvent> events;
  std::function<void(const FiredEvent&)> on_event;
};

}  // namespace tovex::testing
