// Event sinks: connection points and their container.
//
// A source object (a control) offers one connection point per outgoing dispatch interface. A
// container advises its sink (an object answering IDispatch, or the event interface's IID) and gets a
// cookie; the source fires an event by calling Invoke(dispid, DISPATCH_METHOD) on every advised sink,
// synchronously, in the order they were advised. A sink may unadvise itself (or another) while an
// event is being fired: the firing goes on over the sinks advised when it began, each held by a
// reference for the call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/automation/oleauto.h"

using DWORD = uint32_t;

inline constexpr IID IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

class IConnectionPointContainer;

class IConnectionPoint : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_IConnectionPoint;
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // CONNECT_E_CANNOTCONNECT when the sink answers neither the event interface nor IDispatch.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  // CONNECT_E_NOCONNECTION for a cookie that is not advised.
  virtual HRESULT Unadvise(DWORD cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_IConnectionPointContainer;
  // CONNECT_E_NOCONNECTION for an interface the object does not fire.
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// The connection point of one event interface, a part of its owner object: it shares the owner's
// reference count and is valid while the owner is.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* owner, const IID& events) : owner_(owner), events_(events) {}
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

  const IID& events() const { return events_; }
  size_t sink_count() const { return sinks_.size(); }
  // Calls every sink; args in natural order. Results of the sinks are ignored.
  void Fire(DISPID id, std::initializer_list<Variant> args);
  // Releases every sink (the owner is going away).
  void UnadviseAll();

 private:
  IConnectionPointContainer* const owner_;  // not owned: the object this point belongs to
  const IID events_;
  DWORD next_cookie_ = 1;
  std::vector<std::pair<DWORD, IDispatch*>> sinks_;  // each holds one reference
};
