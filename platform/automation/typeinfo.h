// Type information held as data, the dispatch that it drives, and type library registration.
//
// A module describes its dispatch interfaces as constant tables (InterfaceInfo: DISPID, name, kind,
// type and parameters of every member) and its creatable class (CoClassInfo). From them:
// - CreateTypeInfo/CreateClassTypeInfo give ITypeInfo objects for containers that look members up;
// - DispGetIDsOfNames resolves names case-insensitively (ASCII letters);
// - DispInvoke checks an Invoke against the table and coerces the arguments to the declared types
//   before the member runs, so a member sees only well-typed values. Errors, in the order checked:
//   DISP_E_MEMBERNOTFOUND (no such DISPID, or a call kind the member does not have: a method called as
//   a property, a property called with arguments), DISP_E_NONAMEDARGS / DISP_E_PARAMNOTFOUND (named
//   arguments other than DISPID_PROPERTYPUT of a property write), DISP_E_BADPARAMCOUNT, then
//   DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW or DISP_E_PARAMNOTOPTIONAL with *arg_error = the index of the
//   argument in rgvarg. A member's result is coerced to its declared type.
// - RegisterTypeLib/UnRegisterTypeLib write and remove the registry entries of the library and of its
//   interfaces under HKEY_CLASSES_ROOT (TypeLib\{libid}\major.minor, Interface\{iid}).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/automation/oleauto.h"

struct ParamInfo {
  const char* name;
  VARTYPE type;
};

enum class MemberKind { kProperty, kMethod };

struct MemberInfo {
  DISPID dispid;
  const char* name;
  MemberKind kind;
  VARTYPE type;  // a property's type, a method's result (VT_VOID: none)
  std::span<const ParamInfo> params;
};

struct InterfaceInfo {
  IID iid;
  const char* name;
  std::span<const MemberInfo> members;
};

struct CoClassInfo {
  CLSID clsid;
  const char* name;
  const InterfaceInfo* default_interface;
  const InterfaceInfo* default_source;
};

struct TypeLibInfo {
  GUID libid;
  const char* name;
  uint16_t major, minor;
  std::span<const InterfaceInfo* const> interfaces;
  const CoClassInfo* coclass;
};

enum TYPEKIND { TKIND_DISPATCH = 4, TKIND_COCLASS = 5 };

struct TYPEATTR {
  GUID guid;
  TYPEKIND typekind;
  WORD cFuncs;      // members of a dispatch interface
  WORD cImplTypes;  // interfaces of a class
};

constexpr int IMPLTYPEFLAG_FDEFAULT = 1;
constexpr int IMPLTYPEFLAG_FSOURCE = 2;

class ITypeInfo : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_ITypeInfo;
  virtual HRESULT GetTypeAttr(TYPEATTR* attr) = 0;
  // The index-th member of a dispatch interface (the pointer stays valid for the module's life).
  virtual HRESULT GetFuncDesc(UINT index, const MemberInfo** member) = 0;
  // The index-th interface of a class: its flags, and its type information.
  virtual HRESULT GetImplTypeFlags(UINT index, int* flags) = 0;
  virtual HRESULT GetRefTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(const OLECHAR* const* names, UINT count, DISPID* ids) = 0;
  // The member's name, then its parameters' names (at most max, *count of them written).
  virtual HRESULT GetNames(DISPID id, BSTR* names, UINT max, UINT* count) = 0;

 protected:
  ~ITypeInfo() = default;
};

HRESULT CreateTypeInfo(const InterfaceInfo& info, ITypeInfo** result);
HRESULT CreateClassTypeInfo(const CoClassInfo& info, ITypeInfo** result);

const MemberInfo* FindMember(const InterfaceInfo& info, DISPID id);
HRESULT DispGetIDsOfNames(const InterfaceInfo& info, const OLECHAR* const* names, UINT count, DISPID* ids);

// One call of a member, its arguments in declaration order already of the declared types.
class DispatchCall {
 public:
  const MemberInfo& member() const { return member_; }
  bool IsGet() const { return kind_ == kGet; }
  bool IsPut() const { return kind_ == kPut; }
  // Arguments of a method; for a property write, Arg(0) is the new value.
  const VARIANT& Arg(size_t i) const { return args_.at(i); }
  int16_t I2(size_t i) const { return Arg(i).iVal; }
  int32_t I4(size_t i) const { return Arg(i).lVal; }
  uint8_t UI1(size_t i) const { return Arg(i).bVal; }
  uint32_t UI4(size_t i) const { return Arg(i).ulVal; }
  std::u16string Str(size_t i) const { return std::u16string(BstrView(Arg(i).bstrVal)); }
  // The result (coerced to the member's type afterwards).
  HRESULT Return(Variant value) {
    result_ = std::move(value);
    return S_OK;
  }

 private:
  friend HRESULT DispInvoke(const InterfaceInfo&, DISPID, WORD, DISPPARAMS*, VARIANT*, UINT*,
                            const std::function<HRESULT(DispatchCall&)>&);
  enum Kind { kGet, kPut, kMethod };
  DispatchCall(const MemberInfo& member, Kind kind) : member_(member), kind_(kind) {}
  const MemberInfo& member_;
  Kind kind_;
  std::vector<Variant> args_;
  Variant result_;
};

HRESULT DispInvoke(const InterfaceInfo& info, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   UINT* arg_error, const std::function<HRESULT(DispatchCall&)>& member);

// A call of a dispatch interface from a container: arguments in natural order (they are handed to
// Invoke last one first). Returns the result in *result when it is given.
HRESULT InvokeByName(IDispatch* object, std::u16string_view name, WORD flags, std::span<const Variant> args,
                     Variant* result);

HRESULT RegisterTypeLib(const TypeLibInfo& lib, const std::string& module_path);
// TYPE_E_REGISTRYACCESS when the library is not registered or its keys cannot be removed.
HRESULT UnRegisterTypeLib(const TypeLibInfo& lib);
