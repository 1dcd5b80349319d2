/*
 * Keeps the list of sinks advised on one event interface and calls them when an event fires.
 * Advise stores a referenced dispatch pointer under a new cookie, Unadvise looks the cookie up and
 * drops that reference, and Fire invokes over a copy of the list. The point's own lifetime is its
 * owner's.
 */
#include "platform/automation/connection.h"

#include <algorithm>

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = events_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  owner_->AddRef();
  *container = owner_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  void* p = nullptr;
  // The event interface is tried first, then plain IDispatch. Either pointer is stored as
  // IDispatch*, so the event interface has to be a dispatch interface.
  if (FAILED(sink->QueryInterface(events_, &p)) && FAILED(sink->QueryInterface(IID_IDispatch, &p)))
    return CONNECT_E_CANNOTCONNECT;
  *cookie = next_cookie_++;
  sinks_.emplace_back(*cookie, static_cast<IDispatch*>(p));
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.first == cookie; });
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  IDispatch* sink = it->second;
  // Removed before Release, because a last release can run code that calls back into this list.
  sinks_.erase(it);
  sink->Release();
  return S_OK;
}

void ConnectionPoint::Fire(DISPID id, std::initializer_list<Variant> args) {
  static_assert(sizeof(Variant) == sizeof(VARIANT), "a Variant array is a VARIANT array");
  // A referenced copy, since a sink that advises or unadvises would invalidate iterators into
  // sinks_.
  std::vector<ComPtr<IDispatch>> sinks;
  for (const auto& s : sinks_) sinks.emplace_back(s.second);
  for (const auto& sink : sinks) {
    // Each sink gets copies of its own, so one that changes its arguments in place cannot free ours.
    std::vector<Variant> params(args.size());
    size_t slot = args.size();
    // DISPPARAMS holds arguments last first: {a, b, c} is stored as c, b, a.
    for (const Variant& a : args) params[--slot] = a;
    DISPPARAMS dp{params.data(), nullptr, UINT(params.size()), 0};
    Variant result;
    UINT arg_error = 0;
    sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &arg_error);
  }
}

void ConnectionPoint::UnadviseAll() {
  auto sinks = std::move(sinks_);
  sinks_.clear();
  for (auto& s : sinks) s.second->Release();
}
