// The automation layer on its own: text conversion, strings, variant coercion, dispatch driven by
// type information, and connection points.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/automation/connection.h"
#include "platform/automation/oleauto.h"
#include "platform/automation/typeinfo.h"
#include "viewer/event_recorder.h"

namespace {

// Exercises the automation layer with no control or window behind it, from plain conversions up to
// whole calls and events. The dispatch tests use a small IDispatch object whose calls pass through
// a constant member table: the table settles which members exist, how arguments are converted and
// what type a result has, and a handler then only moves values. A counter in that handler shows
// whether a rejected call got through. Event tests connect recording sinks to a connection point
// and compare what arrived. Tests share only the constant tables, and the reference-counted
// objects written here live on the stack, so their counts are checked or ignored but delete
// nothing.
TEST(AutomationText, Utf16AndTheAnsiCodePageRoundTrip) {
  const std::u16string chinese = u"\u5f55\u8c61\u78c1\u76d8: ";  // 录象磁盘:
  // The narrow side is UTF-8, so U+5F55 becomes the three bytes e5 bd 95, while the ASCII colon
  // and space stay one byte each.
  EXPECT_EQ(WideToAnsi(chinese), "\xe5\xbd\x95\xe8\xb1\xa1\xe7\xa3\x81\xe7\x9b\x98: ");
  EXPECT_EQ(AnsiToWide(WideToAnsi(chinese)), chinese);
  const std::u16string astral = u"a\U0001F600b";  // a surrogate pair
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \x80 escape.
  EXPECT_EQ(WideToAnsi(astral), "a\xf0\x9f\x98\x80" "b");
  EXPECT_EQ(AnsiToWide("a\xf0\x9f\x98\x80" "b"), astral);
  // A surrogate without its partner has no UTF-8 form, so it turns into U+FFFD (ef bf bd) and the
  // following x survives. Such text does not round-trip.
  EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");  // lone surrogate
  EXPECT_EQ(AnsiToWide("\xff\xc3"), std::u16string({char16_t(0xFF), char16_t(0xC3)}));  // not UTF-8: Latin-1
  // These bytes have the shape of a three-byte sequence but would decode to U+D800, which UTF-8
  // forbids. The fallback therefore applies, giving one char16_t per byte.
  EXPECT_EQ(AnsiToWide("\xed\xa0\x80"), std::u16string({char16_t(0xED), char16_t(0xA0), char16_t(0x80)}));
}

TEST(AutomationStrings, BstrKeepsLengthAndEmbeddedNuls) {
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  // The source array has no terminator, so this zero was added by the allocation. It lies outside
  // the reported length of 3.
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(BstrView(b), std::u16string_view(text, 3));
  SysFreeString(b);
  // A null BSTR counts as an empty string: its length is 0, and freeing it is allowed.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(static_cast<const OLECHAR*>(nullptr)), nullptr);
  SysFreeString(nullptr);
}

struct Coercion {
  const char* name;
  Variant src;
  VARTYPE vt;
  HRESULT hr;
  std::u16string text;  // the result as text, when hr is S_OK
};

TEST(AutomationVariants, CoercionsFollowTheAutomationRules) {
  // A boolean true is -1 with all bits set, and converting it keeps the bits: 255 as uint8,
  // 4294967295 as uint32. The integer -1 is range-checked instead and overflows for uint32.
  // Fractions round to the nearest integer with ties to even, so 2.5 gives 2 and 3.5 gives 4, and
  // the text "12.5" gives 12.
  const Coercion cases[] = {
      {"int to uint8", Variant::I4(200), VT_UI1, S_OK, u"200"},
      {"int over uint8", Variant::I4(256), VT_UI1, DISP_E_OVERFLOW, u""},
      {"negative to uint32", Variant::I4(-1), VT_UI4, DISP_E_OVERFLOW, u""},
      {"uint32 max to int32", Variant::UI4(0xFFFFFFFFu), VT_I4, DISP_E_OVERFLOW, u""},
      {"int32 to int16", Variant::I4(-32768), VT_I2, S_OK, u"-32768"},
      {"int32 over int16", Variant::I4(32768), VT_I2, DISP_E_OVERFLOW, u""},
      {"double rounds half to even", Variant::R8(2.5), VT_I4, S_OK, u"2"},
      {"double rounds half to even up", Variant::R8(3.5), VT_I4, S_OK, u"4"},
      {"double rounds", Variant::R8(-1.6), VT_I2, S_OK, u"-2"},
      {"double too large", Variant::R8(5e9), VT_UI4, DISP_E_OVERFLOW, u""},
      {"NaN", Variant::R8(std::nan("")), VT_I4, DISP_E_OVERFLOW, u""},
      {"text to uint32", Variant::Str(u" 4000000000 "), VT_UI4, S_OK, u"4000000000"},
      {"decimal text to int", Variant::Str(u"12.5"), VT_I4, S_OK, u"12"},
      {"text not a number", Variant::Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, u""},
      {"empty text to int", Variant::Str(u""), VT_I4, DISP_E_TYPEMISMATCH, u""},
      {"text over uint8", Variant::Str(u"300"), VT_UI1, DISP_E_OVERFLOW, u""},
      {"true to int", Variant::Boolean(true), VT_I4, S_OK, u"-1"},
      {"true to uint8", Variant::Boolean(true), VT_UI1, S_OK, u"255"},
      {"true to uint32", Variant::Boolean(true), VT_UI4, S_OK, u"4294967295"},
      {"false to uint8", Variant::Boolean(false), VT_UI1, S_OK, u"0"},
      {"number to bool", Variant::I4(7), VT_BOOL, S_OK, u"-1"},
      {"zero to bool", Variant::R8(0), VT_BOOL, S_OK, u"0"},
      {"text true to bool", Variant::Str(u"TRUE"), VT_BOOL, S_OK, u"-1"},
      {"text 0 to bool", Variant::Str(u"0"), VT_BOOL, S_OK, u"0"},
      {"text yes to bool", Variant::Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, u""},
      {"empty to int", Variant(), VT_I4, S_OK, u"0"},
      {"empty to text", Variant(), VT_BSTR, S_OK, u""},
      {"null to int", Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, u""},
      {"null to text", Variant::Null(), VT_BSTR, DISP_E_TYPEMISMATCH, u""},
      {"int to text", Variant::I4(-42), VT_BSTR, S_OK, u"-42"},
      {"double to text", Variant::R8(0.1), VT_BSTR, S_OK, u"0.1"},
      {"uint8 to text", Variant::UI1(255), VT_BSTR, S_OK, u"255"},
      {"bool to text", Variant::Boolean(true), VT_BSTR, S_OK, u"-1"},
      {"text to double", Variant::Str(u"-1.5e3"), VT_R8, S_OK, u"-1500"},
      {"text to text", Variant::Str(u"\u5f55"), VT_BSTR, S_OK, u"\u5f55"},
  };
  for (const Coercion& c : cases) {
    SCOPED_TRACE(c.name);
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &c.src, 0, c.vt), c.hr);
    if (c.hr == S_OK) {
      // The type needs its own check because the text comparison cannot tell a uint8 200 from an
      // int32 200.
      EXPECT_EQ(out.vt, c.vt);
      EXPECT_EQ(out.ToText(), c.text);
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY);  // a failed conversion leaves nothing behind
    }
  }
}

TEST(AutomationVariants, InPlaceConversionAndCopiesOwnTheirStrings) {
  Variant v = Variant::Str(u"123");
  // Source and destination are the same object, and the number shares its storage with the string
  // pointer. The text must be read before the result is written over it.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
  EXPECT_EQ(v.vt, VT_I2);
  EXPECT_EQ(v.iVal, 123);
  Variant a = Variant::Str(u"text");
  Variant b = a;
  // Each copy needs a string of its own: with a shared pointer, both variants would free the same
  // string when they go out of scope.
  ASSERT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(BstrView(b.bstrVal), u"text");
  // A failed in-place conversion keeps the value.
  Variant s = Variant::Str(u"x");
  EXPECT_EQ(VariantChangeType(&s, &s, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // This differs from a failure with a separate destination, which ends as VT_EMPTY. Here the
  // destination is also the source, so clearing it would lose the caller's value.
  EXPECT_EQ(s.vt, VT_BSTR);
  EXPECT_EQ(BstrView(s.bstrVal), u"x");
}

// ---- dispatch through type information ------------------------------------------------------------

constexpr ParamInfo kMoveParams[] = {{"Speed", VT_UI1}, {"Steps", VT_I2}, {"Label", VT_BSTR}};
// Position and dispid are different things: Move is at index 2 but has dispid 5. Dispids 3 and 4
// are left unused, and the bad-call test relies on 3 being unknown.
constexpr MemberInfo kMembers[] = {
    {1, "Level", MemberKind::kProperty, VT_I4, {}},
    {2, "Name", MemberKind::kProperty, VT_BSTR, {}},
    {5, "Move", MemberKind::kMethod, VT_BOOL, kMoveParams},
    {6, "Reset", MemberKind::kMethod, VT_VOID, {}},
    {7, "Count", MemberKind::kMethod, VT_I2, {}},
};
constexpr InterfaceInfo kToy{{0x11111111, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}, "_DToy", kMembers};

class Toy : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
      // The pointer handed out carries its own reference, which the caller must release.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the tests create this object on the stack.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override { return CreateTypeInfo(kToy, info); }
  HRESULT GetIDsOfNames(REFIID, const OLECHAR* const* names, UINT count, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(kToy, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* arg_error) override {
    // DispInvoke checks the member, flags and argument count and converts the arguments before it
    // runs the lambda. Inside, call.I4(0) and its siblings count from the first declared
    // parameter, not in the reversed order of DISPPARAMS.
    return DispInvoke(kToy, id, flags, params, result, arg_error, [this](DispatchCall& call) -> HRESULT {
      // Counted before the switch, so a call that gets this far is noticed whichever member it
      // names.
      ++calls;
      switch (call.member().dispid) {
        case 1:
          // The comma operator does the assignment first and then yields S_OK as the return value.
          if (call.IsPut()) return level = call.I4(0), S_OK;
          return call.Return(Variant::I4(level));
        case 2:
          if (call.IsPut()) return name = call.Str(0), S_OK;
          return call.Return(Variant::Str(name));
        case 5:
          speed = call.UI1(0), steps = call.I2(1), name = call.Str(2);
          return call.Return(Variant::I4(speed > 10));  // coerced to VT_BOOL by the layer
        case 7:
          // The table declares this result as VT_I2, so returning text shows that results are
          // converted too: "12" arrives as the int16 12.
          return call.Return(Variant::Str(u"12"));
        default:
          return S_OK;
      }
    });
  }
  ULONG refs = 1;
  int calls = 0;
  int32_t level = 0;
  std::u16string name;
  uint8_t speed = 0;
  int16_t steps = 0;
};

TEST(AutomationDispatch, NamesResolveWithoutRegardToCase) {
  Toy toy;
  for (const char16_t* name : {u"level", u"LEVEL", u"Level", u"lEvEl"}) {
    const OLECHAR* names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(toy.GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
  }
  // The first name is the member and the rest are its parameters, whose ids are zero-based
  // declared positions: label is 2 and speed is 0. One unknown name fails the whole call, yet the
  // names that were found still get their ids.
  const OLECHAR* with_params[] = {u"MOVE", u"label", u"speed", u"nope"};
  DISPID ids[4];
  EXPECT_EQ(toy.GetIDsOfNames(IID_NULL, with_params, 4, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 0);
  EXPECT_EQ(ids[3], DISPID_UNKNOWN);
  // A name that merely begins with a member's name must not match. The slot still holds 5 from the
  // call above, so the check below also shows that it is overwritten.
  const OLECHAR* unknown[] = {u"Levels"};
  EXPECT_EQ(toy.GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST(AutomationDispatch, ArgumentsAreCoercedToTheDeclaredTypesInOrder) {
  Toy toy;
  Variant result;
  // None of these has its declared type: the double 12 must become uint8, the text "-7" int16 and
  // the number 99 text.
  const Variant args[] = {Variant::R8(12), Variant::Str(u"-7"), Variant::I4(99)};
  ASSERT_EQ(InvokeByName(&toy, u"move", DISPATCH_METHOD, args, &result), S_OK);
  EXPECT_EQ(toy.speed, 12);
  EXPECT_EQ(toy.steps, -7);
  EXPECT_EQ(toy.name, u"99");
  EXPECT_EQ(result.vt, VT_BOOL);
  // The handler returned the integer 1 for 12 > 10; conversion to VT_BOOL turns it into
  // VARIANT_TRUE, which is -1.
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  ASSERT_EQ(InvokeByName(&toy, u"Count", DISPATCH_METHOD, {}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I2);
  EXPECT_EQ(result.iVal, 12);
  ASSERT_EQ(InvokeByName(&toy, u"Level", DISPATCH_PROPERTYPUT, std::vector<Variant>{Variant::Str(u"42")}, nullptr),
            S_OK);
  ASSERT_EQ(InvokeByName(&toy, u"LEVEL", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  // Scripts read properties with the method flag too.
  ASSERT_EQ(InvokeByName(&toy, u"level", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.lVal, 42);
}

struct BadCall {
  const char* name;
  DISPID id;
  WORD flags;
  std::vector<Variant> args;  // natural order
  // Whether the value is passed as the named argument DISPID_PROPERTYPUT, which a property write
  // requires.
  bool named_put;
  HRESULT hr;
  // For argument i of n, counted from zero, the index is n - 1 - i: the first of three is 2, the
  // second is 1 and the last is 0.
  UINT arg_error;  // index in rgvarg (last argument first), when checked
};

TEST(AutomationDispatch, BadCallsGetTheDispatchErrorsAndRunNothing) {
  const BadCall cases[] = {
      {"unknown dispid", 3, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND, 0},
      {"method read as property", 6, DISPATCH_PROPERTYGET, {}, false, DISP_E_MEMBERNOTFOUND, 0},
      {"method written as property", 6, DISPATCH_PROPERTYPUT, {Variant::I4(1)}, true, DISP_E_MEMBERNOTFOUND, 0},
      {"too few arguments", 5, DISPATCH_METHOD, {Variant::I4(1)}, false, DISP_E_BADPARAMCOUNT, 0},
      {"too many arguments", 6, DISPATCH_METHOD, {Variant::I4(1)}, false, DISP_E_BADPARAMCOUNT, 0},
      {"property read with an argument", 1, DISPATCH_PROPERTYGET, {Variant::I4(1)}, false, DISP_E_BADPARAMCOUNT, 0},
      {"property write without its named argument", 1, DISPATCH_PROPERTYPUT, {Variant::I4(1)}, false,
       DISP_E_PARAMNOTFOUND, 0},
      {"first argument of the wrong type", 5, DISPATCH_METHOD,
       {Variant::Str(u"fast"), Variant::I4(1), Variant::Str(u"x")}, false, DISP_E_TYPEMISMATCH, 2},
      {"second argument out of range", 5, DISPATCH_METHOD, {Variant::I4(1), Variant::I4(40000), Variant::Str(u"x")},
       false, DISP_E_OVERFLOW, 1},
      {"null for a string", 5, DISPATCH_METHOD, {Variant::I4(1), Variant::I4(1), Variant::Null()}, false,
       DISP_E_TYPEMISMATCH, 0},
      {"property write of the wrong type", 1, DISPATCH_PROPERTYPUT, {Variant::Str(u"high")}, true,
       DISP_E_TYPEMISMATCH, 0},
  };
  for (const BadCall& c : cases) {
    SCOPED_TRACE(c.name);
    Toy toy;
    // DISPPARAMS takes its arguments last first, so the natural order of the table is turned round
    // here.
    std::vector<Variant> reversed(c.args.rbegin(), c.args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), c.named_put ? &put : nullptr, UINT(reversed.size()), c.named_put ? 1u : 0u};
    Variant result;
    // Some rows expect index 0, so a start value of 0 would let them pass even if nothing had been
    // written. No row expects 99.
    UINT arg_error = 99;
    EXPECT_EQ(toy.Invoke(c.id, IID_NULL, 0, c.flags, &params, &result, nullptr, &arg_error), c.hr);
    // Only a failed conversion points at one argument; for the other errors the index is not
    // checked.
    if (c.hr == DISP_E_TYPEMISMATCH || c.hr == DISP_E_OVERFLOW) {
      EXPECT_EQ(arg_error, c.arg_error);
    }
    EXPECT_EQ(toy.calls, 0);
  }
}

TEST(AutomationDispatch, TypeInformationListsMembersAndNames) {
  ITypeInfo* info = nullptr;
  ASSERT_EQ(CreateTypeInfo(kToy, &info), S_OK);
  TYPEATTR attr{};
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr.typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr.cFuncs, 5);
  const MemberInfo* m = nullptr;
  // GetFuncDesc takes a position in the member table, so with five members index 5 is one past the
  // end. GetNames below takes a dispid, where 5 means Move.
  ASSERT_EQ(info->GetFuncDesc(2, &m), S_OK);
  EXPECT_STREQ(m->name, "Move");
  EXPECT_EQ(info->GetFuncDesc(5, &m), TYPE_E_ELEMENTNOTFOUND);
  BSTR names[4] = {};
  UINT count = 0;
  ASSERT_EQ(info->GetNames(5, names, 4, &count), S_OK);
  // The member's own name comes first, followed by its three parameter names in declared order.
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(BstrView(names[0]), u"Move");
  EXPECT_EQ(BstrView(names[3]), u"Label");
  // The strings belong to the caller once GetNames has returned them.
  for (BSTR n : names) SysFreeString(n);
  info->Release();
}

// ---- connection points ----------------------------------------------------------------------------

class Owner : public IConnectionPointContainer {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }
  ULONG refs = 1;
};

// "dispid(arg,arg)" for each event a sink got.
std::vector<std::u16string> Calls(const tovex::testing::EventRecorder& sink) {
  std::vector<std::u16string> calls;
  for (const auto& e : sink.events) {
    std::u16string line = AnsiToWide(std::to_string(e.id)) + u"(";
    // A comma follows each argument except the last, so an event without arguments reads "4()".
    for (size_t i = 0; i < e.args.size(); ++i) line += e.args[i].ToText() + (i + 1 < e.args.size() ? u"," : u"");
    calls.push_back(line + u")");
  }
  return calls;
}

TEST(AutomationEvents, SinksGetEveryEventInOrderAndMayUnadviseWhileFiring) {
  Owner owner;
  ConnectionPoint point(&owner, kToy.iid);
  tovex::testing::EventRecorder a, b, mute;
  // Both sinks run with this set, and the lists below still expect the values as they were fired:
  // 3 and 5 for event 4, in a and in b alike.
  a.change_arguments = b.change_arguments = true;
  mute.answers_dispatch = false;
  // The nonzero start value for cookie_mute shows that a refused Advise resets the cookie to 0 and
  // does not leave it alone.
  DWORD cookie_a = 0, cookie_b = 0, cookie_mute = 7;
  ASSERT_EQ(point.Advise(&a, &cookie_a), S_OK);
  ASSERT_EQ(point.Advise(&b, &cookie_b), S_OK);
  EXPECT_NE(cookie_a, cookie_b);
  EXPECT_EQ(point.Advise(&mute, &cookie_mute), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie_mute, 0u);
  EXPECT_EQ(a.refs, 2u);  // the point holds the sink

  point.Fire(4, {Variant::I4(3), Variant::UI1(5)});
  // a unadvises b while the second event is being fired: b still gets that one, then no more.
  a.on_event = [&](const tovex::testing::FiredEvent&) { point.Unadvise(cookie_b); };
  point.Fire(1, {Variant::Str(u"cam:80"), Variant::I4(3)});
  // Without this, event 2 would call Unadvise again with a cookie that is no longer connected.
  a.on_event = nullptr;
  point.Fire(2, {Variant::I4(3), Variant::UI4(0x10)});
  EXPECT_EQ(Calls(a), (std::vector<std::u16string>{u"4(3,5)", u"1(cam:80,3)", u"2(3,16)"}));
  EXPECT_EQ(Calls(b), (std::vector<std::u16string>{u"4(3,5)", u"1(cam:80,3)"}));
  // The point gave up its reference when b was removed during the callback, so only the initial
  // count of 1 remains.
  EXPECT_EQ(b.refs, 1u);
  EXPECT_EQ(point.Unadvise(cookie_b), CONNECT_E_NOCONNECTION);
  IID iid{};
  ASSERT_EQ(point.GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(iid == kToy.iid);
  point.UnadviseAll();
  EXPECT_EQ(a.refs, 1u);
}

}  // namespace
