/*
 * Answers questions about dispatch interfaces and classes from constant tables, runs checked calls
 * through those tables and maintains the matching registry entries. The two ITypeInfo classes keep
 * references to their tables, not copies, so a table must outlive the objects made from it.
 * DispGetIDsOfNames turns a name into a DISPID; DispInvoke finds the member by that DISPID,
 * converts the arguments and hands a DispatchCall to the callback. InvokeByName is the calling
 * side of the same path and works on an IDispatch pointer. Registration is independent of the
 * calls and stops at its first failed write.
 */
#include "platform/automation/typeinfo.h"

#include <cstdio>

#include "platform/automation/reg_util.h"

namespace {

using automation_internal::KeyExists;
using automation_internal::SetKeyString;

// Fails as soon as `wide` runs out, so a mere prefix does not match; the final size test rejects a
// longer `wide`. Against "Value", u"VALUE" matches, u"Val" and u"Values" do not.
bool NameEquals(std::u16string_view wide, const char* ascii) {
  size_t i = 0;
  for (; ascii[i]; ++i) {
    if (i >= wide.size()) return false;
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    // The detour through unsigned char keeps a byte above 127 from being sign-extended: 0xE9 stays
    // 0x00E9 and does not become 0xFFE9.
    if (fold(wide[i]) != fold(char16_t(static_cast<unsigned char>(ascii[i])))) return false;
  }
  return i == wide.size();
}

// A null name becomes an empty view, which then matches no table name except an empty one.
std::u16string_view View(const OLECHAR* s) {
  if (!s) return {};
  size_t n = 0;
  while (s[n]) ++n;
  return {s, n};
}

class InterfaceTypeInfo final : public ComObject<ITypeInfo> {
 public:
  explicit InterfaceTypeInfo(const InterfaceInfo& info) : info_(info) {}
  HRESULT GetTypeAttr(TYPEATTR* attr) override {
    if (!attr) return E_POINTER;
    *attr = TYPEATTR{info_.iid, TKIND_DISPATCH, WORD(info_.members.size()), 0};
    return S_OK;
  }
  HRESULT GetFuncDesc(UINT index, const MemberInfo** member) override {
    if (!member) return E_POINTER;
    if (index >= info_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    *member = &info_.members[index];
    return S_OK;
  }
  // A dispatch interface reports zero implemented interfaces in its TYPEATTR, so no index is valid
  // here.
  HRESULT GetImplTypeFlags(UINT, int*) override { return TYPE_E_ELEMENTNOTFOUND; }
  HRESULT GetRefTypeInfo(UINT, ITypeInfo**) override { return TYPE_E_ELEMENTNOTFOUND; }
  HRESULT GetIDsOfNames(const OLECHAR* const* names, UINT count, DISPID* ids) override {
    return DispGetIDsOfNames(info_, names, count, ids);
  }
  // For a method with two parameters and max 2, the caller gets the method's name, the first
  // parameter's name and *count 2. The strings are newly allocated and become the caller's to
  // free.
  HRESULT GetNames(DISPID id, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_POINTER;
    *count = 0;
    const MemberInfo* m = FindMember(info_, id);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    // The member's name is stored without another bounds test, so an array of no elements has to
    // leave here.
    if (max == 0) return S_OK;
    names[(*count)++] = SysAllocString(AnsiToWide(m->name));
    for (const ParamInfo& p : m->params) {
      if (*count >= max) break;
      names[(*count)++] = SysAllocString(AnsiToWide(p.name));
    }
    return S_OK;
  }

 private:
  const InterfaceInfo& info_;
};

// Index 0 is the class's default interface and index 1 its default event source. GetRefTypeInfo
// dereferences both table pointers, so neither may be null.
class ClassTypeInfo final : public ComObject<ITypeInfo> {
 public:
  explicit ClassTypeInfo(const CoClassInfo& info) : info_(info) {}
  HRESULT GetTypeAttr(TYPEATTR* attr) override {
    if (!attr) return E_POINTER;
    *attr = TYPEATTR{info_.clsid, TKIND_COCLASS, 0, 2};
    return S_OK;
  }
  HRESULT GetFuncDesc(UINT, const MemberInfo**) override { return TYPE_E_ELEMENTNOTFOUND; }
  // Index 0 yields 1; index 1 yields 1 | 2 = 3.
  HRESULT GetImplTypeFlags(UINT index, int* flags) override {
    if (!flags) return E_POINTER;
    if (index > 1) return TYPE_E_ELEMENTNOTFOUND;
    *flags = index == 0 ? IMPLTYPEFLAG_FDEFAULT : IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
    return S_OK;
  }
  HRESULT GetRefTypeInfo(UINT index, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    if (index > 1) return TYPE_E_ELEMENTNOTFOUND;
    return CreateTypeInfo(index == 0 ? *info_.default_interface : *info_.default_source, info);
  }
  HRESULT GetIDsOfNames(const OLECHAR* const*, UINT, DISPID*) override { return TYPE_E_ELEMENTNOTFOUND; }
  HRESULT GetNames(DISPID, BSTR*, UINT, UINT* count) override {
    if (count) *count = 0;
    return TYPE_E_ELEMENTNOTFOUND;
  }

 private:
  const CoClassInfo& info_;
};

// Both numbers are written in hexadecimal, so version 1.10 becomes "1.a". The longest text,
// "ffff.ffff", fits the buffer with its terminator.
std::string VersionKey(const TypeLibInfo& lib) {
  char v[16];
  std::snprintf(v, sizeof v, "%x.%x", lib.major, lib.minor);
  return v;
}

// The marshaller of dispatch interfaces, under which a dispinterface is registered.
constexpr const char* kDispatchProxyStub = "{00020420-0000-0000-C000-000000000046}";

}  // namespace

HRESULT CreateTypeInfo(const InterfaceInfo& info, ITypeInfo** result) {
  if (!result) return E_POINTER;
  *result = new InterfaceTypeInfo(info);
  return S_OK;
}

HRESULT CreateClassTypeInfo(const CoClassInfo& info, ITypeInfo** result) {
  if (!result) return E_POINTER;
  *result = new ClassTypeInfo(info);
  return S_OK;
}

// Returns a pointer into the table itself; if a DISPID occurs twice, the first entry wins.
const MemberInfo* FindMember(const InterfaceInfo& info, DISPID id) {
  for (const MemberInfo& m : info.members)
    if (m.dispid == id) return &m;
  return nullptr;
}

HRESULT DispGetIDsOfNames(const InterfaceInfo& info, const OLECHAR* const* names, UINT count, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  // Every slot is set before the first lookup, so names that stay unresolved read DISPID_UNKNOWN
  // whichever way the function returns.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (count == 0) return S_OK;
  const MemberInfo* member = nullptr;
  for (const MemberInfo& m : info.members)
    if (NameEquals(View(names[0]), m.name)) member = &m;
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  HRESULT hr = S_OK;
  // The names after the first are parameters of that member, and their ids are positions in
  // declaration order: for parameters a and b, the name "b" gives 1. One unknown name fails the
  // call, but the ids of the others are still filled in.
  for (UINT i = 1; i < count; ++i) {
    for (size_t p = 0; p < member->params.size(); ++p)
      if (NameEquals(View(names[i]), member->params[p].name)) ids[i] = DISPID(p);
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// The checks run in a fixed order: member, call kind, named arguments, count, then types. The
// callback runs only after all arguments have been converted, so a rejected call has no side
// effect in the member.
HRESULT DispInvoke(const InterfaceInfo& info, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   UINT* arg_error, const std::function<HRESULT(DispatchCall&)>& member_call) {
  const MemberInfo* member = FindMember(info, id);
  if (!member) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // A null `params` is treated as a call without arguments, which spares the checks below a null
  // test.
  if (!params) params = &none;
  if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;

  DispatchCall::Kind kind;
  std::vector<VARTYPE> types;
  if (member->kind == MemberKind::kProperty) {
    // The write flags are tested first, so a call that carries both a write and a read flag is a
    // write. A write must have exactly one argument, named DISPID_PROPERTYPUT.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
        return DISP_E_PARAMNOTFOUND;
      if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      kind = DispatchCall::kPut;
      types.push_back(member->type);
    } else if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) {
      // DISPATCH_METHOD counts as a read too, since script callers may not know whether a name is
      // a property or a method.
      if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
      if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
      kind = DispatchCall::kGet;
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
  } else {
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs != member->params.size()) return DISP_E_BADPARAMCOUNT;
    kind = DispatchCall::kMethod;
    for (const ParamInfo& p : member->params) types.push_back(p.type);
  }

  DispatchCall call(*member, kind);
  call.args_.resize(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    // With three arguments, i = 0 reads slot 2 and i = 2 reads slot 0. The same slot number is
    // reported in *arg_error.
    const UINT slot = UINT(types.size() - 1 - i);  // rgvarg holds the last argument first
    const VARIANT& src = params->rgvarg[slot];
    HRESULT hr = S_OK;
    // This VARIANT is the Automation convention for an omitted argument. Parameters have no
    // defaults in the table, so leaving one out is an error.
    if (src.vt == VT_ERROR && src.scode == DISP_E_PARAMNOTFOUND)
      hr = DISP_E_PARAMNOTOPTIONAL;
    else
      hr = VariantChangeType(&call.args_[i], &src, 0, types[i]);
    if (FAILED(hr)) {
      if (hr == DISP_E_BADVARTYPE) hr = DISP_E_TYPEMISMATCH;
      if (arg_error) *arg_error = slot;
      return hr;
    }
  }
  // From here *result is empty, so a failing member, a write or a VT_VOID method leaves VT_EMPTY.
  // The earlier error returns do not touch it.
  if (result) VariantInit(result);
  const HRESULT hr = member_call(call);
  if (FAILED(hr)) return hr;
  // A failed conversion of the result is returned as an error although the member has already run.
  if (result && kind != DispatchCall::kPut && member->type != VT_VOID)
    return VariantChangeType(result, &call.result_, 0, member->type);
  return S_OK;
}

HRESULT InvokeByName(IDispatch* object, std::u16string_view name, WORD flags, std::span<const Variant> args,
                     Variant* result) {
  if (!object) return E_POINTER;
  // A string_view need not end in a null character, but GetIDsOfNames takes null-terminated names,
  // hence the copy.
  const std::u16string n(name);
  const OLECHAR* names[] = {n.c_str()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // shallow: Invoke does not take them over
  DISPID put = DISPID_PROPERTYPUT;
  // For a write, the single named argument is the new value; DispInvoke refuses a write without
  // that mark.
  const bool is_put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  DISPPARAMS params{reversed.data(), is_put ? &put : nullptr, UINT(reversed.size()), is_put ? 1u : 0u};
  Variant local;
  UINT arg_error = 0;
  return object->Invoke(id, IID_NULL, 0, flags, &params, result ? result : &local, nullptr, &arg_error);
}

// Entries written before a failure stay in the registry; nothing is rolled back.
HRESULT RegisterTypeLib(const TypeLibInfo& lib, const std::string& module_path) {
  const std::string libid = StringFromGUID(lib.libid);
  const std::string base = "TypeLib\\" + libid + "\\" + VersionKey(lib);
  // "/opt/a/b.so" gives the folder "/opt/a"; a path without a slash gives an empty one.
  const size_t slash = module_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : module_path.substr(0, slash);
  char version[16];
  std::snprintf(version, sizeof version, "%u.%u", lib.major, lib.minor);
  bool ok = SetKeyString(HKEY_CLASSES_ROOT, base, nullptr, lib.name) == ERROR_SUCCESS &&
            SetKeyString(HKEY_CLASSES_ROOT, base + "\\FLAGS", nullptr, "0") == ERROR_SUCCESS &&
            SetKeyString(HKEY_CLASSES_ROOT, base + "\\0\\linux64", nullptr, module_path) == ERROR_SUCCESS &&
            SetKeyString(HKEY_CLASSES_ROOT, base + "\\HELPDIR", nullptr, folder) == ERROR_SUCCESS;
  for (const InterfaceInfo* i : lib.interfaces) {
    if (!ok) break;
    const std::string key = "Interface\\" + StringFromGUID(i->iid);
    ok = SetKeyString(HKEY_CLASSES_ROOT, key, nullptr, i->name) == ERROR_SUCCESS &&
         SetKeyString(HKEY_CLASSES_ROOT, key + "\\ProxyStubClsid32", nullptr, kDispatchProxyStub) == ERROR_SUCCESS &&
         SetKeyString(HKEY_CLASSES_ROOT, key + "\\TypeLib", nullptr, libid) == ERROR_SUCCESS &&
         SetKeyString(HKEY_CLASSES_ROOT, key + "\\TypeLib", "Version", version) == ERROR_SUCCESS;
  }
  return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(const TypeLibInfo& lib) {
  const std::string libid = StringFromGUID(lib.libid);
  const std::string lib_key = "TypeLib\\" + libid;
  // A version that is not registered is reported before anything is deleted.
  if (!KeyExists(HKEY_CLASSES_ROOT, lib_key + "\\" + VersionKey(lib))) return TYPE_E_REGISTRYACCESS;
  if (RegDeleteTree(HKEY_CLASSES_ROOT, (lib_key + "\\" + VersionKey(lib)).c_str()) != ERROR_SUCCESS)
    return TYPE_E_REGISTRYACCESS;
  for (const InterfaceInfo* i : lib.interfaces) {
    const std::string key = "Interface\\" + StringFromGUID(i->iid);
    // An interface key that now names another library is left to it. GetKeyString gives "" for a
    // missing key, so an interface that is already gone is skipped as well.
    if (automation_internal::GetKeyString(HKEY_CLASSES_ROOT, key + "\\TypeLib") != libid) continue;
    if (RegDeleteTree(HKEY_CLASSES_ROOT, key.c_str()) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  }
  // The library's key goes with its last version.
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, lib_key.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char name[64];
    DWORD size = sizeof name;
    // Only ERROR_NO_MORE_ITEMS at index 0 proves that no subkey is left. Any other outcome, such
    // as a name too long for the buffer, keeps the library's key.
    const bool empty = RegEnumKeyEx(key, 0, name, &size) == ERROR_NO_MORE_ITEMS;
    RegCloseKey(key);
    if (empty) RegDeleteKey(HKEY_CLASSES_ROOT, lib_key.c_str());
  }
  return S_OK;
}
