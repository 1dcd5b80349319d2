// libTovexview.so as a container meets it: registration and what it writes, creation by ProgID, the
// automation interface (every DISPID and name), the safety answers, properties and the method guards
// without a client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/automation/reg_util.h"
#include "viewer/viewer_fixture.h"

namespace {

using automation_internal::GetKeyString;
using automation_internal::KeyExists;
using tovex::testing::CallModuleEntry;
using tovex::testing::ViewerTest;

// The tests compare these ids as text, with registry values and with what StringFromGUID returns,
// so the braces and the uppercase digits matter here even though key lookups ignore case.
constexpr const char* kClsid = "{0A5A38CE-C0AB-403C-9EE7-648F7CAE2A88}";
constexpr const char* kPropPageClsid = "{886E8B84-AE05-4E97-A2B1-175674709611}";
constexpr const char* kLibid = "{15028948-0796-4A10-A506-CA5FAFFC891D}";
constexpr const char* kDispatchIid = "{1ECD5CE6-0921-471F-A5D9-244F1B87DEC4}";
constexpr const char* kEventsIid = "{8C8A99DF-1755-434F-985A-8230875B9BE0}";

// Registration writes the module's path with links resolved, so the expected path is made
// canonical too. canonical throws when the file does not exist, which fails the test before any
// comparison.
std::string ModuleRealPath() { return std::filesystem::canonical(tovex::testing::ViewerModulePath()).string(); }

// Adds nothing to the shared fixture and only gives these tests their own suite name. control_,
// events_, point_, cookie_ and temp_ come from the base class.
class ViewerModuleTest : public ViewerTest {};

// The body reads the keys before it calls an entry point, so the module must already be registered
// when the test starts. Later the test unregisters it, and nothing after that may rely on the
// classes.
TEST_F(ViewerModuleTest, RegistrationWritesTheClassesAndTheTypeLibrary) {
  const std::string clsid = std::string("CLSID\\") + kClsid;
  const std::string path = ModuleRealPath();
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid), "KVViewerX Control");
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32"), path);
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid + "\\ProgID"), "KVVIEWERX.KVViewerXCtrl.1");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, clsid + "\\Control"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsid + "\\Insertable"));
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid + "\\ToolboxBitmap32"), path + ", 1");
  // The status is stored as decimal text, not as hex: 0x20000 is 131072 and 0x191 is 401, together
  // 131473.
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid + "\\MiscStatus\\1"), "131473");  // 0x20191
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid + "\\TypeLib"), kLibid);
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, clsid + "\\Version"), "1.0");
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, "KVVIEWERX.KVViewerXCtrl.1"), "KVViewerX Control");
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, "KVVIEWERX.KVViewerXCtrl.1\\CLSID"), kClsid);

  const std::string page = std::string("CLSID\\") + kPropPageClsid;
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, page), "KVViewerX Property Page");
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, page + "\\InprocServer32"), path);
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, page + "\\InprocServer32", "ThreadingModel"), "");  // no entry
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, "KVVIEWERX.KVViewerXPropPage.1\\CLSID"), kPropPageClsid);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, page + "\\Control"));

  // Below the library id come the version, then the language (0 for neutral), then the platform
  // whose value names the file.
  const std::string lib = std::string("TypeLib\\") + kLibid + "\\1.0";
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, lib), "KVViewerXLib");
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, lib + "\\0\\linux64"), path);
  // Both interfaces have to lead back to the library by id and by version, since one library id
  // can have several versions registered below it.
  for (const char* iid : {kDispatchIid, kEventsIid}) {
    EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, std::string("Interface\\") + iid + "\\TypeLib"), kLibid);
    EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, std::string("Interface\\") + iid + "\\TypeLib", "Version"), "1.0");
  }
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, std::string("Interface\\") + kDispatchIid), "_DKVViewerX");
  EXPECT_EQ(GetKeyString(HKEY_CLASSES_ROOT, std::string("Interface\\") + kEventsIid), "_DKVViewerXEvents");
  // The keys are files in the test's registry folder, nowhere else.
  EXPECT_TRUE(std::filesystem::is_directory(temp_ / "hklm/SOFTWARE/Classes/CLSID"));

  // Registering again changes nothing; unregistering removes every key; a second time has no library.
  EXPECT_EQ(CallModuleEntry("DllRegisterServer"), S_OK);
  EXPECT_EQ(CallModuleEntry("DllUnregisterServer"), S_OK);
  // The topmost key of each registration is enough. Keys are folders, so a subkey such as
  // InprocServer32 cannot outlive its parent.
  for (const std::string& key : {clsid, page, std::string("KVVIEWERX.KVViewerXCtrl.1"),
                                 std::string("KVVIEWERX.KVViewerXPropPage.1"), std::string("TypeLib\\") + kLibid,
                                 std::string("Interface\\") + kDispatchIid, std::string("Interface\\") + kEventsIid})
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << key;
  EXPECT_EQ(CallModuleEntry("DllUnregisterServer"), SELFREG_E_TYPELIB);
  // The ProgID lookup goes through the same registry, so once the keys are gone it fails as it
  // does for a name that was never registered.
  CLSID id{};
  EXPECT_EQ(CLSIDFromProgID(tovex::testing::kViewerProgId, &id), CO_E_CLASSSTRING);
}

// A file where a key's folder would go makes that key impossible to write.
TEST(ViewerRegistration, FailuresStopAtTheirStepAndSayWhich) {
  // One blocked folder with what registration then returns and leaves behind. library_registered
  // tells whether the type library, which is written before the classes, is there after the
  // failure.
  struct Case {
    const char* blocked;
    HRESULT hr;
    bool library_registered;
  };
  // The rows show the order of the steps and that a failure does not undo earlier ones. With
  // TypeLib blocked the first step fails and nothing is registered; with CLSID blocked the library
  // is already written and stays.
  const Case cases[] = {
      {"TypeLib", SELFREG_E_TYPELIB, false},  // and no class is registered
      {"CLSID", SELFREG_E_CLASS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    tovex::testing::TempFolder temp;
    // This test has no fixture, so each round points the registry at a folder of its own. Without
    // that, the library left by one case could satisfy or spoil the checks of the next.
    tovex::testing::ScopedEnv reg("TOVEX_REGISTRY", temp / "hklm");
    // The parent folders must exist before the blocking file is written, because ofstream creates
    // no directories and its failure to open would go unnoticed here.
    std::filesystem::create_directories(temp / "hklm/SOFTWARE/Classes");
    { std::ofstream(temp / ("hklm/SOFTWARE/Classes/" + std::string(c.blocked))) << "in the way"; }
    EXPECT_EQ(CallModuleEntry("DllRegisterServer"), c.hr);
    EXPECT_EQ(KeyExists(HKEY_CLASSES_ROOT, std::string("TypeLib\\") + kLibid + "\\1.0"), c.library_registered);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid));
    // In the CLSID case this path leads through a plain file, and the lookup must still answer
    // that the key is absent.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid + "\\InprocServer32"));
  }
}

TEST_F(ViewerModuleTest, CreationByProgIdAndItsFailures) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"kvviewerx.kvviewerxctrl.1", &clsid), S_OK);  // names of keys ignore case
  EXPECT_EQ(StringFromGUID(clsid), kClsid);
  EXPECT_EQ(CLSIDFromProgID(u"KVVIEWERX.Nothing.1", &clsid), CO_E_CLASSSTRING);
  // p stays null through both failing calls below and is checked once after the second, so neither
  // may leave a pointer behind.
  void* p = nullptr;
  // The same id serves two failures. First it has no key at all, which is "class not registered";
  // then it gets an InprocServer32 key naming a file that does not exist, which is "module not
  // found".
  const CLSID unknown{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  // A registered class whose module is gone.
  ASSERT_EQ(automation_internal::SetKeyString(HKEY_CLASSES_ROOT, "CLSID\\" + StringFromGUID(unknown) + "\\InprocServer32",
                                              nullptr, temp_ / "missing.so"),
            ERROR_SUCCESS);
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_DLLNOTFOUND);
  EXPECT_EQ(p, nullptr);

  // The module answers for its own classes only, and counts its objects.
  Create();
  // The control is alive, so the module must refuse to be unloaded. The matching S_OK at the end
  // is only possible after all references are dropped.
  EXPECT_EQ(CallModuleEntry("DllCanUnloadNow"), S_FALSE);
  ComPtr<IUnknown> page;
  CLSID page_clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"KVVIEWERX.KVViewerXPropPage.1", &page_clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(page_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, page.put_void()), S_OK);
  // The property page is a class of the same module but has no automation interface, so asking it
  // for IDispatch must fail while the control itself supports it.
  ComPtr<IDispatch> not_a_dispatch;
  EXPECT_EQ(page->QueryInterface(IID_IDispatch, not_a_dispatch.put_void()), E_NOINTERFACE);
  // References into the module are given up one by one before the last check: the page, the event
  // connection, the connection point and the control. Unadvise comes before point_ is cleared
  // because the call goes through it.
  page = nullptr;
  point_->Unadvise(cookie_);
  point_ = nullptr;
  control_ = nullptr;
  EXPECT_EQ(CallModuleEntry("DllCanUnloadNow"), S_OK);
}

// One name with the number it must resolve to. The number is the fixed part: a container may store
// a DISPID and call by it without asking for the name again, so existing entries must not be
// renumbered.
struct Member {
  const char* name;
  DISPID id;
};

// Every member of _DKVViewerX with its DISPID.
constexpr Member kMembers[] = {
    {"url", 1},
    {"channel", 2},
    {"StartView", 3},
    {"StopView", 4},
    {"FullScreen", 5},
    {"StartRecord", 6},
    {"StopRecord", 7},
    {"PTZCtrl", 8},
    {"EditMDRegion", 9},
    {"SetMDRegionSensitive", 11},
    {"GetMDRegionSensitive", 12},
    {"SaveMDInfo", 13},
    {"StopAlarm", 16},
    {"ShowMDRegion", 17},
    {"VideoParamAdjust", 18},
    {"CaptureBMP", 19},
    {"SoundOn", 20},
    {"SoundOff", 21},
    {"PopupConfigDlg", 22},
    {"StartupPlayback", 23},
    {"VideoParamGet", 24},
    {"StartTalk", 25},
    {"StopTalk", 26},
    {"VFlip", 27},
    {"Rotate180", 28},
    {"User", 29},
    {"Password", 30},
    {"Language", 31},
    {"IsUpdateDecoder", 32},
    {"DownloadDecoder", 33},
    {"ocxid", 34},
    {"ModifyUserPsw", 35},
    {"OpenFile", 36},
    {"CloseFile", 37},
    {"GetFileTime", 38},
    {"GetReplayTime", 39},
    {"SetReplayTime", 40},
    {"ReplayPause", 41},
    {"ReplayFast", 42},
    {"ReplaySlow", 43},
    {"ReplayNormal", 44},
    {"SetVertBlank", 45},
    {"IsUpdateOcx", 46},
};

// Changes case byte by byte before widening, which is enough for the ASCII member names. The cast
// is needed because toupper is undefined for negative char values.
std::u16string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return AnsiToWide(s);
}
// Counterpart of Upper, with the same cast for the same reason.
std::u16string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return AnsiToWide(s);
}

// Each name is tried as declared, in capitals and in small letters, and all three must give the
// same DISPID.
TEST_F(ViewerModuleTest, EveryMemberIsFoundByItsNameInAnyCase) {
  Create();
  for (const Member& m : kMembers) {
    for (const std::u16string& name : {AnsiToWide(m.name), Upper(m.name), Lower(m.name)}) {
      const OLECHAR* names[] = {name.c_str()};
      // Reset for each spelling, so a lookup that wrote nothing could not pass on the id of the
      // round before; 0 belongs to no entry of the table.
      DISPID id = 0;
      EXPECT_EQ(control_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << m.name;
      EXPECT_EQ(id, m.id) << WideToAnsi(name);
    }
  }
  // The type information lists exactly these members.
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(control_->GetTypeInfo(0, 0, info.put()), S_OK);
  TYPEATTR attr{};
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  // The names in the table all resolved above, so an equal count leaves no room for an unlisted
  // member. There are 43 entries: 1 to 46 without the three unassigned numbers. A new member needs
  // a row in kMembers.
  EXPECT_EQ(attr.cFuncs, std::size(kMembers));
  EXPECT_EQ(StringFromGUID(attr.guid), kDispatchIid);
  // DISPIDs 10, 14 and 15 are not assigned.
  for (DISPID id : {10, 14, 15, 47, 0}) {
    Variant result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Method and property read are both asked for, so the error means that the id is unknown, not
    // that it was called as the wrong kind.
    EXPECT_EQ(control_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &result, nullptr,
                               nullptr),
              DISP_E_MEMBERNOTFOUND)
        << id;
  }
  // A valid name with one letter too many, which a lookup that compared only the beginning would
  // accept.
  const OLECHAR* unknown[] = {u"StartViews"};
  DISPID id = 0;
  EXPECT_EQ(control_->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

// The expected declaration of one member. For a property, type is the type of its value and params
// stays empty; for a method it is the result, with VT_VOID where there is none.
struct Signature {
  const char* name;
  bool property;
  VARTYPE type;  // property type or result
  std::vector<std::pair<const char*, VARTYPE>> params;
};

TEST_F(ViewerModuleTest, MembersHaveTheirTypesAndParameterNames) {
  // A selection, not the whole table: names and numbers are covered by the test before, and these
  // rows add value types, result types and parameter lists.
  const Signature cases[] = {
      {"url", true, VT_BSTR, {}},
      {"channel", true, VT_UI4, {}},
      {"ShowMDRegion", true, VT_UI4, {}},
      {"Language", true, VT_I4, {}},
      {"ocxid", true, VT_I4, {}},
      {"StartView", false, VT_BOOL, {}},
      {"StopView", false, VT_VOID, {}},
      {"StartRecord", false, VT_BOOL, {{"filename", VT_BSTR}, {"ulDurationSeconds", VT_UI4}, {"cbLoop", VT_UI1}}},
      {"PTZCtrl", false, VT_BOOL, {{"Action", VT_I4}, {"AddrID", VT_I4}, {"PresetName", VT_I4}, {"Speed", VT_I4}}},
      {"GetMDRegionSensitive", false, VT_I2, {}},
      {"VideoParamAdjust",
       false,
       VT_BOOL,
       {{"cbBrightness", VT_UI1}, {"cbContrast", VT_UI1}, {"cbSaturation", VT_UI1}, {"cbSharpness", VT_UI1},
        {"defaultvalue", VT_UI4}}},
      {"StartupPlayback", false, VT_VOID, {{"Language", VT_I4}}},
      {"IsUpdateDecoder", false, VT_I4, {{"verMS_H", VT_I2}, {"verMS_L", VT_I2}, {"verLS_H", VT_I2}, {"verLS_L", VT_I2}}},
      {"DownloadDecoder", false, VT_I4, {{"hostname", VT_BSTR}, {"port", VT_I4}, {"User", VT_BSTR}, {"pass", VT_BSTR}}},
      {"ModifyUserPsw", false, VT_I4, {{"oldUser", VT_BSTR}, {"oldPsw", VT_BSTR}, {"newUser", VT_BSTR}, {"newPsw", VT_BSTR}}},
      {"GetFileTime", false, VT_UI4, {}},
      {"ReplayPause", false, VT_BOOL, {{"pause", VT_UI4}}},
      {"SetVertBlank", false, VT_I4, {{"param", VT_UI4}}},
      {"IsUpdateOcx", false, VT_I4, {{"verMS_H", VT_I2}, {"verMS_L", VT_I2}, {"verLS_H", VT_I2}, {"verLS_L", VT_I2}}},
  };
  Create();
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(control_->GetTypeInfo(0, 0, info.put()), S_OK);
  for (const Signature& s : cases) {
    SCOPED_TRACE(s.name);
    const std::u16string name = AnsiToWide(s.name);
    const OLECHAR* names[] = {name.c_str()};
    DISPID id = 0;
    ASSERT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
    const MemberInfo* member = nullptr;
    // Descriptions are reached by index and not by DISPID, so the loop walks them until the id
    // matches or the index runs out.
    for (UINT i = 0; info->GetFuncDesc(i, &member) == S_OK; ++i)
      if (member->dispid == id) break;
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->kind == MemberKind::kProperty, s.property);
    EXPECT_EQ(member->type, s.type);
    // The sizes must agree before the loop, which indexes both lists with the same counter; the
    // assertion stops the test before it could read past the shorter one.
    ASSERT_EQ(member->params.size(), s.params.size());
    for (size_t i = 0; i < s.params.size(); ++i) {
      EXPECT_STREQ(member->params[i].name, s.params[i].first);
      EXPECT_EQ(member->params[i].type, s.params[i].second);
    }
  }
}

TEST_F(ViewerModuleTest, EventInterfaceHasItsSixEvents) {
  Create();
  // The events are found the way a container finds them: from the control to its class
  // information, and from there to the interface the class calls out on.
  auto provide = control_.As<IProvideClassInfo>();
  ComPtr<ITypeInfo> cls, events;
  ASSERT_EQ(provide->GetClassInfo(cls.put()), S_OK);
  int flags = 0;
  // Index 1 is the second interface of the class. The two flags together mark it as the default
  // source, the one a container should implement to receive events.
  ASSERT_EQ(cls->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  ASSERT_EQ(cls->GetRefTypeInfo(1, events.put()), S_OK);
  TYPEATTR attr{};
  ASSERT_EQ(events->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(StringFromGUID(attr.guid), kEventsIid);
  // Each row follows the order in which GetNames answers: the event's own name first, then its
  // parameters. Event 2 thus gives three strings, MDNotify, ocxid and ulMask.
  const std::vector<std::pair<DISPID, std::vector<std::u16string>>> expected = {
      {1, {u"ClickSel", u"url", u"ocxid"}},
      {2, {u"MDNotify", u"ocxid", u"ulMask"}},
      {3, {u"VPNotify", u"ocxid", u"cbBrightness", u"cbContrast", u"cbSaturation", u"cbSharpness"}},
      {4, {u"LinkState", u"ocxid", u"cbState"}},
      {5, {u"AlarmNotify", u"ocxid", u"dwAlarm"}},
      {6, {u"EventNotify", u"ocxid", u"type", u"param"}},
  };
  EXPECT_EQ(attr.cFuncs, expected.size());
  for (const auto& [id, names] : expected) {
    // Eight slots are enough, as the longest row, VPNotify, needs six: its name and five
    // parameters. A longer event needs a larger array.
    BSTR got[8] = {};
    UINT count = 0;
    ASSERT_EQ(events->GetNames(id, got, 8, &count), S_OK) << id;
    std::vector<std::u16string> texts;
    // The strings belong to the caller, so each is copied into texts first and freed right after.
    for (UINT i = 0; i < count; ++i) {
      texts.emplace_back(BstrView(got[i]));
      SysFreeString(got[i]);
    }
    EXPECT_EQ(texts, names) << id;
  }
  // Advising on any other interface is refused.
  auto container = control_.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> other;
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, other.put()), CONNECT_E_NOCONNECTION);
}

TEST_F(ViewerModuleTest, SafetyAnswers) {
  Create();
  auto safety = control_.As<IObjectSafety>();
  ASSERT_TRUE(safety);
  DWORD supported = 0, enabled = 0;
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 3u);
  const IID not_ours{0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Cleared so that the values checked below can only come from the failing call.
  supported = enabled = 0;
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(not_ours, &supported, &enabled), E_NOINTERFACE);
  EXPECT_EQ(supported, 3u);  // filled all the same
  EXPECT_EQ(enabled, 3u);

  struct Case {
    // A reference, not a copy: the ids in the table must live as long as it does, which is why
    // not_ours and persist are declared before it.
    const IID& iid;
    DWORD mask, enabled;
    HRESULT hr;
  };
  const IID persist = IID_IPersistStreamInit;
  // The rows follow one rule: each bit in the mask must be 1 or 2 and must also be set in enabled,
  // while bits of enabled outside the mask do not count. So mask 2 with enabled 3 passes, mask 3
  // with enabled 1 fails because option 2 would go off, and an empty mask passes.
  const Case cases[] = {
      {IID_IDispatch, 1, 1, S_OK},
      {IID_IDispatch, 1, 0, E_FAIL},  // an option cannot be switched off
      {IID_IDispatch, 4, 4, E_FAIL},
      {IID_IDispatch, 3, 3, S_OK},
      {IID_IDispatch, 2, 3, S_OK},
      {IID_IDispatch, 3, 1, E_FAIL},
      {IID_IDispatch, 0, 0, S_OK},
      {persist, 2, 2, S_OK},
      {not_ours, 1, 1, E_NOINTERFACE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(c.iid, c.mask, c.enabled), c.hr)
        << "mask " << c.mask << " enabled " << c.enabled;
}

TEST_F(ViewerModuleTest, PropertiesStartAtTheirValuesAndRoundTrip) {
  Create();
  EXPECT_EQ(Get(u"url").ToText(), u"");
  EXPECT_EQ(Get(u"channel").ulVal, 0u);
  EXPECT_EQ(Get(u"ShowMDRegion").ulVal, 2u);
  EXPECT_EQ(Get(u"VFlip").ulVal, 0u);
  EXPECT_EQ(Get(u"Rotate180").ulVal, 0u);
  EXPECT_EQ(Get(u"Language").lVal, 1);
  EXPECT_EQ(Get(u"ocxid").lVal, 0);
  EXPECT_EQ(Get(u"User").ToText(), u"");
  EXPECT_EQ(Get(u"Password").ToText(), u"");
  auto persist = control_.As<IPersistStreamInit>();
  ASSERT_TRUE(persist);
  // A new control has nothing to save. The puts below make it dirty, and a save that is told to
  // clear the mark makes it clean again.
  EXPECT_EQ(persist->IsDirty(), S_FALSE);

  // Several names are written here in another case than they are declared and read back below, so
  // writing ignores case just as the lookup does.
  Put(u"URL", Variant::Str(u"camera:8080"));
  Put(u"channel", Variant::Str(u"3"));  // text coerced to the property's type
  Put(u"ShowMDRegion", Variant::I4(1));
  // An automation true is -1 in 16 bits. Widened with its sign to the 32-bit unsigned property it
  // becomes 0xFFFFFFFF, while the real number 1 on the next line stays a plain 1.
  Put(u"VFlip", Variant::Boolean(true));
  Put(u"rotate180", Variant::R8(1));
  Put(u"user", Variant::Str(u"admin"));
  Put(u"password", Variant::Str(u"s\u00e9cret"));
  Put(u"Language", Variant::I4(2));
  Put(u"OCXID", Variant::I4(-7));
  EXPECT_EQ(persist->IsDirty(), S_OK);
  EXPECT_EQ(Get(u"url").ToText(), u"camera:8080");
  EXPECT_EQ(Get(u"channel").vt, VT_UI4);
  EXPECT_EQ(Get(u"channel").ulVal, 3u);
  EXPECT_EQ(Get(u"ShowMDRegion").ulVal, 1u);
  EXPECT_EQ(Get(u"VFlip").ulVal, 0xFFFFFFFFu);  // true is every bit set
  EXPECT_EQ(Get(u"Rotate180").ulVal, 1u);
  EXPECT_EQ(Get(u"User").ToText(), u"admin");
  EXPECT_EQ(Get(u"Password").ToText(), u"s\u00e9cret");
  EXPECT_EQ(Get(u"Language").lVal, 2);
  EXPECT_EQ(Get(u"ocxid").lVal, -7);
  // Only the version stamp is saved.
  std::vector<uint8_t> saved;
  // None of the nine properties set above, the password among them, adds a byte to the stream. The
  // second argument asks the save to clear the dirty mark.
  ASSERT_EQ(persist->Save(&saved, true), S_OK);
  EXPECT_EQ(saved, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  // A write of the wrong type fails and keeps the value.
  Variant result;
  // -1 has no place in the unsigned channel, so the conversion fails and the 3 written earlier is
  // still read back.
  EXPECT_EQ(InvokeByName(control_.get(), u"channel", DISPATCH_PROPERTYPUT, std::vector<Variant>{Variant::I4(-1)}, nullptr),
            DISP_E_OVERFLOW);
  EXPECT_EQ(Get(u"channel").ulVal, 3u);
}

// One call with its arguments in declared order. The result is compared by type as well as by
// text, so a method that returned the number 0 instead of false would fail.
struct GuardCase {
  const char* name;
  std::vector<Variant> args;
  Variant expected;  // VT_EMPTY for methods without a result
};

TEST_F(ViewerModuleTest, MethodsWithoutAClientDoNothingAndSaySo) {
  Create();
  // StartView has not been called, so no client exists. Most answers are false or 0, but
  // GetMDRegionSensitive and SetVertBlank return -1; for SetVertBlank 0 is the answer it gives
  // when there is a client. StartView, PopupConfigDlg, StartupPlayback and IsUpdateOcx have no row
  // here.
  const GuardCase cases[] = {
      {"StopView", {}, Variant()},
      {"FullScreen", {}, Variant()},
      {"StartRecord", {Variant::Str(u""), Variant::UI4(10), Variant::UI1(1)}, Variant::Boolean(false)},
      {"StopRecord", {}, Variant()},
      {"PTZCtrl", {Variant::I4(1), Variant::I4(0), Variant::I4(0), Variant::I4(5)}, Variant::Boolean(false)},
      {"EditMDRegion", {}, Variant::Boolean(false)},
      {"SetMDRegionSensitive", {Variant::I4(50)}, Variant::Boolean(false)},
      {"GetMDRegionSensitive", {}, Variant::I2(-1)},
      {"SaveMDInfo", {}, Variant::Boolean(false)},
      {"StopAlarm", {Variant::UI4(1)}, Variant::Boolean(false)},
      {"VideoParamAdjust", {Variant::UI1(1), Variant::UI1(2), Variant::UI1(3), Variant::UI1(4), Variant::UI4(0)},
       Variant::Boolean(false)},
      {"CaptureBMP", {Variant::Str(u"")}, Variant::Boolean(false)},
      {"SoundOn", {}, Variant::Boolean(false)},
      {"SoundOff", {}, Variant::Boolean(false)},
      {"VideoParamGet", {}, Variant::Boolean(false)},
      {"StartTalk", {}, Variant::Boolean(false)},
      {"StopTalk", {}, Variant()},
      {"IsUpdateDecoder", {Variant::I2(1), Variant::I2(2), Variant::I2(3), Variant::I2(4)}, Variant::I4(0)},
      {"DownloadDecoder", {Variant::Str(u"h"), Variant::I4(80), Variant::Str(u"u"), Variant::Str(u"p")}, Variant::I4(0)},
      {"ModifyUserPsw", {Variant::Str(u"a"), Variant::Str(u"b"), Variant::Str(u"c"), Variant::Str(u"d")}, Variant::I4(0)},
      {"OpenFile", {Variant::Str(u"")}, Variant::Boolean(false)},
      {"CloseFile", {}, Variant::Boolean(false)},
      {"GetFileTime", {}, Variant::UI4(0)},
      {"GetReplayTime", {}, Variant::UI4(0)},
      {"SetReplayTime", {Variant::UI4(5)}, Variant::Boolean(false)},
      {"ReplayPause", {Variant::UI4(1)}, Variant::Boolean(false)},
      {"ReplayFast", {}, Variant::Boolean(false)},
      {"ReplaySlow", {}, Variant::Boolean(false)},
      {"ReplayNormal", {}, Variant::Boolean(false)},
      {"SetVertBlank", {Variant::UI4(1)}, Variant::I4(-1)},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    Variant r = Call(AnsiToWide(c.name), c.args);
    EXPECT_EQ(r.vt, c.expected.vt);
    EXPECT_EQ(r.ToText(), c.expected.ToText());
  }
  // The refusals are told through results only; no method may also fire an event.
  EXPECT_TRUE(events_.events.empty());
}

TEST_F(ViewerModuleTest, BadArgumentsGetDispatchErrors) {
  Create();
  HRESULT hr = S_OK;
  Call(u"StartRecord", {Variant::Str(u""), Variant::UI4(1), Variant::I4(300)}, &hr);
  EXPECT_EQ(hr, DISP_E_OVERFLOW);  // cbLoop is a byte
  // One argument of three: the missing ones are not filled with defaults.
  Call(u"StartRecord", {Variant::Str(u"")}, &hr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  // Text is accepted where it reads as a number, as "3" does for channel, but "up" does not. That
  // is a mismatch of types, not an overflow.
  Call(u"PTZCtrl", {Variant::Str(u"up"), Variant::I4(0), Variant::I4(0), Variant::I4(0)}, &hr);
  EXPECT_EQ(hr, DISP_E_TYPEMISMATCH);
  // The parameter is a signed 16-bit number, at most 32767, so 70000 already fails in the
  // conversion.
  Call(u"IsUpdateOcx", {Variant::I4(70000), Variant::I4(0), Variant::I4(0), Variant::I4(0)}, &hr);
  EXPECT_EQ(hr, DISP_E_OVERFLOW);
}

// The four words are joined in pairs into two 32-bit halves, and the result is 1 only when both
// halves differ from the file's own version. No client is needed.
TEST_F(ViewerModuleTest, IsUpdateOcxComparesEachHalfOfTheFileVersion) {
  Create();
  struct Case {
    int16_t a, b, c, d;
    int32_t result;
  };
  const Case cases[] = {
      {6, 5, 9, 9, 0},  // the high halves match
      {6, 6, 0, 1, 0},  // the low halves match
      {6, 6, 0, 2, 1},
      {6, 5, 0, 1, 0},
      {0, 0, 0, 0, 1},
      {5, 6, 1, 0, 1},  // the words in the other order
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(u"IsUpdateOcx", {Variant::I2(c.a), Variant::I2(c.b), Variant::I2(c.c), Variant::I2(c.d)}).lVal,
              c.result)
        << c.a << "." << c.b << "." << c.c << "." << c.d;
}

TEST_F(ViewerModuleTest, StartViewMakesOneClientEvenWithoutAnAddress) {
  Create();
  EXPECT_TRUE(CallBool(u"StartView"));  // an empty url still makes a client
  EXPECT_TRUE(CallBool(u"StartView"));  // the second call changes nothing
  // SetVertBlank serves as the probe for a client: 0 with one, -1 without.
  EXPECT_EQ(Call(u"SetVertBlank", {Variant::UI4(1)}).lVal, 0);
  // 0 is also the answer without a client, so it is the probe above that shows this call reached
  // one.
  EXPECT_EQ(Call(u"GetFileTime").ulVal, 0u);  // not a file client
  EXPECT_FALSE(CallBool(u"CloseFile"));
  // One StopView is enough after two StartViews, because the second start added no client and
  // nothing is counted.
  Call(u"StopView");
  EXPECT_EQ(Call(u"SetVertBlank", {Variant::UI4(1)}).lVal, -1);
}

}  // namespace
