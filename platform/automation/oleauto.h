// Automation: strings, variants and their coercions, the dispatch interface.
//
// Contract:
// - Text at automation interfaces is UTF-16 (OLECHAR). The "ANSI code page" of this platform, the
//   narrow text that libraries such as the SDK take, is UTF-8: WideToAnsi and AnsiToWide convert
//   between the two; an unpaired surrogate becomes U+FFFD, invalid UTF-8 bytes are read as Latin-1.
// - A BSTR is a length-prefixed, NUL-terminated UTF-16 string in the C heap (a null BSTR is the empty
//   string). Any copy of this layer, in any module of the process, frees any BSTR: they all share
//   malloc and free.
// - A VARIANT owns what it holds (a BSTR, a reference to an interface); VariantClear releases it.
// - VariantChangeType follows automation's coercion rules for the types below: numbers convert with a
//   range check (DISP_E_OVERFLOW) and doubles round half to even; text converts to numbers when it is a
//   decimal number (else DISP_E_TYPEMISMATCH); VT_EMPTY is 0, false or the empty string; VT_NULL and
//   interfaces convert to nothing but themselves (DISP_E_TYPEMISMATCH). Booleans are VARIANT_TRUE (-1)
//   and VARIANT_FALSE (0); true converts to -1 (to unsigned types: every bit set) and to "-1" as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/automation/com.h"

using BSTR = OLECHAR*;
using DISPID = int32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using SCODE = int32_t;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HRESULT(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = HRESULT(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = HRESULT(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = HRESULT(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = HRESULT(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = HRESULT(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = HRESULT(0x8002000Au);
constexpr HRESULT DISP_E_BADPARAMCOUNT = HRESULT(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = HRESULT(0x8002000Fu);

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
};

// ---- text -------------------------------------------------------------------------------------

std::string WideToAnsi(std::u16string_view text);
std::u16string AnsiToWide(std::string_view text);

// ---- strings ----------------------------------------------------------------------------------

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);  // null text: length zeroed characters
inline BSTR SysAllocString(std::u16string_view text) { return SysAllocStringLen(text.data(), UINT(text.size())); }
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);  // 0 for null
inline std::u16string_view BstrView(BSTR text) { return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view(); }

// ---- variants ---------------------------------------------------------------------------------

class IDispatch;

struct VARIANT {
  VARTYPE vt;
  WORD reserved1, reserved2, reserved3;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t llVal;
    uint64_t ullVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// dest may be src. flags are accepted and ignored (no locale-dependent forms exist here).
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD flags, VARTYPE vt);

// A VARIANT that clears itself; makers for the common kinds.
class Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  Variant(const Variant& o) {
    VariantInit(this);
    VariantCopy(this, &o);
  }
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(this, &o);
    return *this;
  }
  ~Variant() { VariantClear(this); }
  static Variant I2(int16_t v);
  static Variant I4(int32_t v);
  static Variant UI1(uint8_t v);
  static Variant UI4(uint32_t v);
  static Variant R8(double v);
  static Variant Boolean(bool v);
  static Variant Str(std::u16string_view v);
  static Variant Str(std::string_view utf8) { return Str(AnsiToWide(utf8)); }
  static Variant Null();
  // Text of the variant as VariantChangeType gives it; "" when it has none.
  std::u16string ToText() const;
};

// ---- dispatch ---------------------------------------------------------------------------------

struct DISPPARAMS {
  VARIANTARG* rgvarg;          // the arguments, last one first
  DISPID* rgdispidNamedArgs;   // ids of the named arguments (the first cNamedArgs of rgvarg)
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  SCODE scode;
};

inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITypeInfo{0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class ITypeInfo;

class IDispatch : public IUnknown {
 public:
  static constexpr const IID& kIID = IID_IDispatch;
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
  // names[0] is a member, names[1..] its parameters; unknown names give DISPID_UNKNOWN and
  // DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(REFIID iid, const OLECHAR* const* names, UINT count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* arg_error) = 0;

 protected:
  ~IDispatch() = default;
};
