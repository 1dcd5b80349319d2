#include "platform/automation/oleauto.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

// ---- text -------------------------------------------------------------------------------------

std::string WideToAnsi(std::u16string_view text) {
  // Reserves one byte per UTF-16 unit, exact for ASCII; other text grows the string.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form and becomes the replacement character
      // U+FFFD.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Two bytes: U+00E9 becomes C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes UTF-8, but takes any byte that does not start a valid sequence as Latin-1, so text in
// either encoding converts and no input is rejected.
std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    uint32_t c = b;
    size_t len = 1;
    // C0 and C1 are left out because they could only start overlong forms. They, stray
    // continuation bytes and F5 to FF keep len at 1 and fail the ASCII test below.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
    }
    // The bounds test comes first, so a sequence cut off by the end of the text is never read past
    // it.
    bool ok = len == 1 ? b < 0x80 : i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok && len == 4 && (c < 0x10000 || c > 0x10FFFF)) ok = false;
    if (!ok) {
      out += char16_t(b);  // Latin-1
      // Only the one byte is consumed and decoding resumes right after it: E9 followed by a space
      // gives U+00E9 and then the space.
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      // Splits into a surrogate pair, ten bits each: 0x1F600 gives 0xF600 here, then D83D and
      // DE00.
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += len;
  }
  return out;
}

// ---- strings ----------------------------------------------------------------------------------

// Memory: a 32-bit byte length, the characters, a NUL character; the BSTR points at the characters.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Widened to size_t before the addition, so the largest UINT length does not wrap to a tiny
  // block.
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + (size_t(length) + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t bytes = length * uint32_t(sizeof(OLECHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
  // Null text asks for a zeroed buffer of the given length, to be filled in by the caller.
  if (text)
    std::memcpy(chars, text, size_t(length) * sizeof(OLECHAR));
  else
    std::memset(chars, 0, size_t(length) * sizeof(OLECHAR));
  chars[length] = 0;
  return chars;
}

// Copies up to the first NUL; text with NULs inside needs SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  UINT n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  // The allocation starts at the length field, four bytes before the pointer the caller holds.
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t));
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t), sizeof bytes);
  // The stored length is in bytes and leaves out the final NUL.
  return bytes / UINT(sizeof(OLECHAR));
}

// ---- variants ---------------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // Read through punkVal for both types, as the interface pointers share the union's storage.
      if (v->punkVal) v->punkVal->Release();
      break;
    default:
      break;
  }
  // Leaves VT_EMPTY behind, so clearing twice does not release twice.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT copy = *src;
  if (src->vt == VT_BSTR) {
    // Copies by stored length, so NULs inside the string survive.
    copy.bstrVal = src->bstrVal ? SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal)) : nullptr;
    // Returns before dest is touched, so it keeps its old value when memory runs out.
    if (src->bstrVal && !copy.bstrVal) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
    src->punkVal->AddRef();
  }
  // Cleared only after the source's object is referenced: if both variants hold the same object,
  // the release here cannot be its last.
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

namespace {

// A source value taken apart: what VariantChangeType converts from.
struct Scalar {
  enum Kind { kEmpty, kSigned, kUnsigned, kDouble, kBool, kText, kOther } kind = kOther;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::u16string text;
};

// Widens the supported types to a few kinds, so the converters need not know each VARTYPE. No
// value at all means an unknown type (DISP_E_BADVARTYPE); kOther means a known type without a
// scalar value, which the converters answer with DISP_E_TYPEMISMATCH.
std::optional<Scalar> TakeApart(const VARIANT& v) {
  Scalar x;
  switch (v.vt) {
    case VT_EMPTY: x.kind = Scalar::kEmpty; break;
    case VT_I1: x.kind = Scalar::kSigned, x.s = v.cVal; break;
    case VT_I2: x.kind = Scalar::kSigned, x.s = v.iVal; break;
    case VT_I4:
    case VT_INT: x.kind = Scalar::kSigned, x.s = v.lVal; break;
    case VT_I8: x.kind = Scalar::kSigned, x.s = v.llVal; break;
    case VT_UI1: x.kind = Scalar::kUnsigned, x.u = v.bVal; break;
    case VT_UI2: x.kind = Scalar::kUnsigned, x.u = v.uiVal; break;
    case VT_UI4:
    case VT_UINT: x.kind = Scalar::kUnsigned, x.u = v.ulVal; break;
    case VT_UI8: x.kind = Scalar::kUnsigned, x.u = v.ullVal; break;
    case VT_R4: x.kind = Scalar::kDouble, x.d = v.fltVal; break;
    case VT_R8: x.kind = Scalar::kDouble, x.d = v.dblVal; break;
    case VT_BOOL: x.kind = Scalar::kBool, x.b = v.boolVal != 0; break;
    case VT_BSTR: x.kind = Scalar::kText, x.text = std::u16string(BstrView(v.bstrVal)); break;
    case VT_NULL:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_ERROR: x.kind = Scalar::kOther; break;
    default: return std::nullopt;
  }
  return x;
}

// Decimal text (spaces around it allowed) as a number: an integer when it has no fraction or exponent.
std::optional<Scalar> ParseNumber(const std::u16string& text) {
  std::string a = WideToAnsi(text);
  const size_t first = a.find_first_not_of(" \t");
  const size_t last = a.find_last_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  a = a.substr(first, last - first + 1);
  Scalar x;
  const char* begin = a.data();
  const char* end = a.data() + a.size();
  // from_chars does not accept a leading plus sign, so it is skipped by hand.
  const char* digits = begin + (a[0] == '+' ? 1 : 0);
  if (a[0] == '-') {
    int64_t v;
    auto r = std::from_chars(begin, end, v);
    // The whole text must be consumed: for "-1.5" the integer parse stops at the point and the
    // text goes on to the double parse.
    if (r.ec == std::errc() && r.ptr == end) return x.kind = Scalar::kSigned, x.s = v, x;
  } else {
    uint64_t v;
    auto r = std::from_chars(digits, end, v);
    if (r.ec == std::errc() && r.ptr == end) return x.kind = Scalar::kUnsigned, x.u = v, x;
  }
  double d;
  // Also catches integers too large for 64 bits: "20000000000000000000" becomes the double 2e19.
  // The isfinite test turns away "inf" and "nan", which from_chars would accept.
  auto r = std::from_chars(digits, end, d);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return std::nullopt;
  x.kind = Scalar::kDouble;
  x.d = d;
  return x;
}

bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The source as a signed or unsigned integer: doubles round half to even.
HRESULT ToInteger(const Scalar& x, bool want_unsigned, int64_t* s, uint64_t* u, bool* negative) {
  switch (x.kind) {
    case Scalar::kEmpty: *negative = false, *u = 0, *s = 0; return S_OK;
    // True is -1 as a signed number and all ones as an unsigned one.
    case Scalar::kBool:
      *negative = x.b && !want_unsigned;
      *s = x.b ? -1 : 0;
      *u = x.b ? std::numeric_limits<uint64_t>::max() : 0;
      return S_OK;
    case Scalar::kSigned:
      *negative = x.s < 0, *s = x.s, *u = uint64_t(x.s);
      return S_OK;
    case Scalar::kUnsigned:
      *negative = false, *u = x.u, *s = int64_t(x.u);
      if (x.u > uint64_t(std::numeric_limits<int64_t>::max()) && !want_unsigned) return DISP_E_OVERFLOW;
      return S_OK;
    case Scalar::kDouble: {
      if (!std::isfinite(x.d)) return DISP_E_OVERFLOW;
      const double r = std::nearbyint(x.d);
      // The limits are -2^63 and 2^64; casting a double outside the target's range is undefined,
      // so this must come before the casts. With the default rounding mode 2.5 has become 2 and
      // 3.5 has become 4.
      if (r < -9.2233720368547758e18 || r >= 1.8446744073709552e19) return DISP_E_OVERFLOW;
      *negative = r < 0;
      if (r < 0) {
        *s = int64_t(r), *u = uint64_t(*s);
      } else {
        *u = uint64_t(r), *s = r < 9.2233720368547758e18 ? int64_t(r) : 0;
        if (r >= 9.2233720368547758e18 && !want_unsigned) return DISP_E_OVERFLOW;
      }
      return S_OK;
    }
    case Scalar::kText: {
      auto n = ParseNumber(x.text);
      if (!n) return DISP_E_TYPEMISMATCH;
      // Recurses one level at most, because ParseNumber yields only signed, unsigned or double
      // values.
      return ToInteger(*n, want_unsigned, s, u, negative);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToDouble(const Scalar& x, double* d) {
  switch (x.kind) {
    case Scalar::kEmpty: *d = 0; return S_OK;
    case Scalar::kBool: *d = x.b ? -1 : 0; return S_OK;
    case Scalar::kSigned: *d = double(x.s); return S_OK;
    case Scalar::kUnsigned: *d = double(x.u); return S_OK;
    case Scalar::kDouble: *d = x.d; return S_OK;
    case Scalar::kText: {
      auto n = ParseNumber(x.text);
      if (!n) return DISP_E_TYPEMISMATCH;
      return ToDouble(*n, d);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

std::string DoubleText(double d) {
  char buf[64];
  // Without a precision to_chars writes the shortest text that reads back as the same double: 0.1
  // gives "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

HRESULT ToText(const Scalar& x, std::u16string* text) {
  switch (x.kind) {
    case Scalar::kEmpty: text->clear(); return S_OK;
    case Scalar::kBool: *text = x.b ? u"-1" : u"0"; return S_OK;
    case Scalar::kSigned: *text = AnsiToWide(std::to_string(x.s)); return S_OK;
    case Scalar::kUnsigned: *text = AnsiToWide(std::to_string(x.u)); return S_OK;
    case Scalar::kDouble: *text = AnsiToWide(DoubleText(x.d)); return S_OK;
    case Scalar::kText: *text = x.text; return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// max is unsigned so that one field can hold the limit of VT_UI8 too; min is consulted only for
// negative values of signed types.
struct IntegerRange {
  VARTYPE vt;
  bool is_unsigned;
  int64_t min;
  uint64_t max;
};

constexpr IntegerRange kIntegerRanges[] = {
    {VT_I1, false, INT8_MIN, INT8_MAX},         {VT_UI1, true, 0, UINT8_MAX},
    {VT_I2, false, INT16_MIN, INT16_MAX},       {VT_UI2, true, 0, UINT16_MAX},
    {VT_I4, false, INT32_MIN, INT32_MAX},       {VT_UI4, true, 0, UINT32_MAX},
    {VT_INT, false, INT32_MIN, INT32_MAX},      {VT_UINT, true, 0, UINT32_MAX},
    {VT_I8, false, INT64_MIN, INT64_MAX},       {VT_UI8, true, 0, UINT64_MAX},
};

// Builds the converted value in out, which is a valid variant from the first line on, so the
// caller can clear it after a failure at any point.
HRESULT ChangeTo(const VARIANT& src, VARIANT* out, VARTYPE vt) {
  VariantInit(out);
  if (vt == VT_VARIANT) return VariantCopy(out, &src);
  // Same type means a plain copy, which is how VT_NULL and VT_ERROR sources reach their own type
  // although the switch below refuses those targets.
  if (src.vt == vt) return VariantCopy(out, &src);
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if ((src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN) && src.punkVal) {
      void* p = nullptr;
      // The reference QueryInterface adds is kept by out and released when the variant is cleared.
      const HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  auto x = TakeApart(src);
  if (!x) return DISP_E_BADVARTYPE;
  for (const IntegerRange& range : kIntegerRanges) {
    if (range.vt != vt) continue;
    int64_t s = 0;
    uint64_t u = 0;
    bool negative = false;
    if (HRESULT hr = ToInteger(*x, range.is_unsigned, &s, &u, &negative); FAILED(hr)) return hr;
    // ToInteger gave 2^64 - 1 for true, which would overflow the narrower types; VT_UI1 gets 255
    // instead.
    if (x->kind == Scalar::kBool && x->b && range.is_unsigned) u = range.max;  // true: every bit set
    // Unsigned targets refuse any negative value. For VT_I1, 200 fails against the maximum 127 and
    // -129 against the minimum -128.
    if (range.is_unsigned ? (negative || u > range.max) : (negative ? s < range.min : u > range.max))
      return DISP_E_OVERFLOW;
    out->vt = vt;
    switch (vt) {
      case VT_I1: out->cVal = int8_t(s); break;
      case VT_UI1: out->bVal = uint8_t(u); break;
      case VT_I2: out->iVal = int16_t(s); break;
      case VT_UI2: out->uiVal = uint16_t(u); break;
      case VT_I4:
      case VT_INT: out->lVal = int32_t(s); break;
      case VT_UI4:
      case VT_UINT: out->ulVal = uint32_t(u); break;
      case VT_I8: out->llVal = s; break;
      case VT_UI8: out->ullVal = u; break;
      default: break;
    }
    return S_OK;
  }
  switch (vt) {
    case VT_R4:
    case VT_R8: {
      double d = 0;
      if (HRESULT hr = ToDouble(*x, &d); FAILED(hr)) return hr;
      if (vt == VT_R4) {
        // Infinity fails this test as an overflow, while NaN compares false and passes through as
        // a float NaN.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        out->fltVal = float(d);
      } else {
        out->dblVal = d;
      }
      out->vt = vt;
      return S_OK;
    }
    case VT_BOOL: {
      bool b = false;
      // The words are matched without trimming, so " true" goes on to the number parse and fails
      // there, while " 1 " is accepted as true.
      if (x->kind == Scalar::kText && (EqualsNoCaseAscii(x->text, u"true") || EqualsNoCaseAscii(x->text, u"false"))) {
        b = EqualsNoCaseAscii(x->text, u"true");
      } else {
        double d = 0;
        if (HRESULT hr = ToDouble(*x, &d); FAILED(hr)) return hr;
        b = d != 0;
      }
      out->vt = VT_BOOL;
      out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_BSTR: {
      std::u16string text;
      if (HRESULT hr = ToText(*x, &text); FAILED(hr)) return hr;
      out->bstrVal = SysAllocString(text);
      if (!out->bstrVal) return E_OUTOFMEMORY;
      // The type is set only once the string exists, so a failed allocation leaves out empty.
      out->vt = VT_BSTR;
      return S_OK;
    }
    case VT_NULL:
    case VT_ERROR:
      // Known types that nothing converts to, kept apart from the unknown ones below.
      return DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_BADVARTYPE;
  }
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT out;
  const HRESULT hr = ChangeTo(*src, &out, vt);
  if (FAILED(hr)) {
    // dest has not been touched yet, so a failed conversion leaves its old value in place.
    VariantClear(&out);
    return hr;
  }
  // The bitwise copy that follows hands ownership from out to dest, which is why out is not
  // cleared on this path.
  VariantClear(dest);  // after the conversion: dest may be src
  *dest = out;
  return S_OK;
}

namespace {

// Sets the type tag, then lets the callback write the one union member that belongs to it; a
// callback for the wrong member would leave tag and value at odds.
template <class Set>
Variant Make(VARTYPE vt, Set set) {
  Variant r;
  r.vt = vt;
  set(r);
  return r;
}

}  // namespace

Variant Variant::I2(int16_t v) { return Make(VT_I2, [&](VARIANT& r) { r.iVal = v; }); }
Variant Variant::I4(int32_t v) { return Make(VT_I4, [&](VARIANT& r) { r.lVal = v; }); }
Variant Variant::UI1(uint8_t v) { return Make(VT_UI1, [&](VARIANT& r) { r.bVal = v; }); }
Variant Variant::UI4(uint32_t v) { return Make(VT_UI4, [&](VARIANT& r) { r.ulVal = v; }); }
Variant Variant::R8(double v) { return Make(VT_R8, [&](VARIANT& r) { r.dblVal = v; }); }
Variant Variant::Boolean(bool v) {
  return Make(VT_BOOL, [&](VARIANT& r) { r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; });
}
Variant Variant::Str(std::u16string_view v) { return Make(VT_BSTR, [&](VARIANT& r) { r.bstrVal = SysAllocString(v); }); }
// VT_NULL carries no value, so the callback has nothing to write.
Variant Variant::Null() { return Make(VT_NULL, [](VARIANT&) {}); }

// Converts into a temporary and leaves this variant unchanged. Types without a text form, such as
// VT_NULL, give the same empty string as VT_EMPTY, so the result does not tell a failure from
// empty text.
std::u16string Variant::ToText() const {
  Variant t;
  if (FAILED(VariantChangeType(&t, this, 0, VT_BSTR))) return {};
  return std::u16string(BstrView(t.bstrVal));
}
