// tovexview-host: a native container for the viewer control. It opens a window, makes the control by
// its ProgID, activates it in the window, sets properties given on the command line and runs a page
// script in Duktape. The script sees the control as the global object `control` (its properties and
// methods by name, in any case, and its events through on<Event> handlers, as a page's object element),
// plus print(), setTimeout()/clearTimeout() and host.exit(code).
//
// Like a browser, the host takes its page script as an untrusted caller: it switches the control's
// safe-for-scripting options on before the script runs, unless --trusted is given.
//
// Exit status: the code given to host.exit, 0 when the window is closed, 1 when the control cannot
// be made, 2 for a script error or a bad command line, 3 at the --timeout.
#include <dlfcn.h>
#include <duktape.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <glib.h>

#include "platform/automation/factory.h"
#include "platform/automation/olecontrol.h"
#include "platform/automation/safety.h"
#include "platform/automation/window_frame.h"
#include "viewer/host/host_text.h"

namespace {

using tovexview_host::HResultText;

// These values are part of the command's interface and are also written out in kHelpFooter; a
// change here needs the same change there. Script errors and usage errors share status 2.
constexpr int kExitScriptError = 2;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
// Duktape hides keys that begin with this byte from script code, so a page cannot read or replace
// the stored id. The literal is split because the d that follows would otherwise be read as
// another hex digit of the escape.
constexpr const char* kDispidKey = "\xff" "dispid";

// Lets unique_ptr own the engine: releasing the context destroys the whole Duktape heap with every
// script object in it.
struct HeapDestroy {
  void operator()(duk_context* ctx) const { duk_destroy_heap(ctx); }
};

// State shared by the Duktape callbacks, the GLib timers, the event sink and main. The callbacks
// are plain functions without a pointer of their own to it, hence the single global instance.
struct Host {
  ComPtr<IDispatch> control;
  ComPtr<ITypeInfo> members;  // _DKVViewerX
  ComPtr<ITypeInfo> events;   // the event interface
  std::unique_ptr<duk_context, HeapDestroy> ctx;
  int exit_code = 0;
  bool exiting = false;
  // Script timer ids count up from 1 and are not reused after a timer ends, so an old id cannot
  // cancel a newer timer.
  int next_timer = 1;
  // Maps the script's timer id to the GLib source id while the timer is pending.
  std::map<int, guint> timers;
};
Host g_host;

// The first call decides the status: after host.exit(5), closing the window still gives 5. It only
// posts the quit message and returns, so script code that is running carries on to its end.
void Exit(int code) {
  if (g_host.exiting) return;
  g_host.exiting = true;
  g_host.exit_code = code;
  PostQuitMessage(code);
}

// ---- values -----------------------------------------------------------------------------------

Variant ToVariant(duk_context* ctx, duk_idx_t idx) {
  // Conversions here must not raise a script error, because InvokeMethod calls this with a live
  // vector that Duktape's long jump would skip.
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_BOOLEAN: return Variant::Boolean(duk_get_boolean(ctx, idx));
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, idx);
      // Whole numbers that fit go as 32-bit integers, the way script engines hand them to automation.
      if (d >= -2147483648.0 && d <= 2147483647.0 && d == double(int32_t(d))) return Variant::I4(int32_t(d));
      return Variant::R8(d);
    }
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* s = duk_get_lstring(ctx, idx, &n);
      // Passing the length keeps text after an embedded NUL.
      return Variant::Str(std::string_view(s, n));
    }
    case DUK_TYPE_NULL: return Variant::Null();
    case DUK_TYPE_UNDEFINED: return Variant();
    // Objects and other types travel as their text. The safe variant turns a throwing toString
    // into an error string, and it replaces the value on the Duktape stack.
    default: return Variant::Str(std::string_view(duk_safe_to_string(ctx, idx)));
  }
}

void PushVariant(duk_context* ctx, const VARIANT& v) {
  // Each path pushes exactly one value. EventSink::Invoke relies on that, because it tells Duktape
  // the argument count separately.
  switch (v.vt) {
    case VT_EMPTY:
    case VT_VOID: duk_push_undefined(ctx); return;
    case VT_NULL: duk_push_null(ctx); return;
    // Automation's true is -1, so the test is for nonzero and not for 1.
    case VT_BOOL: duk_push_boolean(ctx, v.boolVal != 0); return;
    case VT_BSTR: {
      const std::string s = WideToAnsi(BstrView(v.bstrVal));
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    default: {
      // The remaining types are converted to double, the only number type of the script. What
      // cannot be converted arrives as undefined.
      Variant d;
      if (SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8)))
        duk_push_number(ctx, d.dblVal);
      else
        duk_push_undefined(ctx);
    }
  }
}

// The member of the control's interface with this name (any case), or null.
const MemberInfo* FindMember(const std::string& name, DISPID* id) {
  const std::u16string wide = AnsiToWide(name);
  const OLECHAR* names[] = {wide.c_str()};
  if (FAILED(g_host.control->GetIDsOfNames(IID_NULL, names, 1, 0, id))) return nullptr;
  const MemberInfo* m = nullptr;
  // The name was resolved by the control itself, which is where case is ignored; this scan only
  // finds the description that belongs to the id. It ends at the first index the type information
  // refuses, and finds nothing when there is no type information.
  for (UINT i = 0; g_host.members && g_host.members->GetFuncDesc(i, &m) == S_OK; ++i)
    if (m->dispid == *id) return m;
  return nullptr;
}

// ---- the control object --------------------------------------------------------------------------

// Duktape reports errors by a long jump: no C++ object may be alive in a function when it throws, so
// each function below does its work in a helper and throws after the helper has returned.
struct ScriptError {
  // A plain array and not std::string: this object is still in the caller's frame when duk_error
  // jumps out, so it must have no destructor to skip. Longer messages are cut to 159 characters.
  char text[160] = {};
  bool failed = false;
  void Set(const char* what, const std::string& name, HRESULT hr) {
    std::snprintf(text, sizeof text, "%s %s failed: %s", what, name.c_str(), HResultText(hr).c_str());
    failed = true;
  }
};

// Expects only the script's arguments on the stack, as their number is taken from its height. On
// failure it pushes nothing and fills in error.
void InvokeMethod(duk_context* ctx, DISPID id, ScriptError* error) {
  const duk_idx_t argc = duk_get_top(ctx);
  std::vector<Variant> args;
  // Automation takes arguments in reverse: for f(a, b, c) the indexes run 2, 1, 0 and the vector
  // holds c, b, a.
  for (duk_idx_t i = argc; i-- > 0;) args.push_back(ToVariant(ctx, i));  // last argument first
  DISPPARAMS params{args.data(), nullptr, UINT(args.size()), 0};
  Variant result;
  UINT arg_error = 0;
  const HRESULT hr = g_host.control->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &arg_error);
  // Only the numeric id is known at this point, so the message names the method by number.
  if (FAILED(hr)) return error->Set("method", std::to_string(id), hr);
  PushVariant(ctx, result);
}

// One C function serves all methods of the control; the function object that was called carries
// the id of its method in a hidden property.
duk_ret_t CallMethod(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kDispidKey);
  const DISPID id = duk_get_int(ctx, -1);
  // Must come before InvokeMethod, which would otherwise count the function object and the id as
  // two more arguments.
  duk_pop_2(ctx);
  ScriptError error;
  InvokeMethod(ctx, id, &error);
  if (error.failed) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s", error.text);
  return 1;
}

// Proxy get(target, key): on<Event> handlers live on the target; other names are the control's.
// Pushes the value (nothing for an unknown name).
void GetMember(duk_context* ctx, ScriptError* error) {
  const std::string key = duk_get_string(ctx, 1);
  if (key.rfind("on", 0) == 0 && key.size() > 2) {
    duk_get_prop(ctx, 0);
    return;
  }
  DISPID id = 0;
  const MemberInfo* m = FindMember(key, &id);
  if (!m) {
    duk_push_undefined(ctx);
    return;
  }
  // Reading a method does not call it: the script gets a function that remembers the id. A new one
  // is made at each read, so two reads of the same method do not compare equal.
  if (m->kind == MemberKind::kMethod) {
    duk_push_c_function(ctx, CallMethod, DUK_VARARGS);
    duk_push_int(ctx, id);
    duk_put_prop_string(ctx, -2, kDispidKey);
    return;
  }
  // Properties are fetched from the control at every read and not cached, so the script sees their
  // current value.
  Variant result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  const HRESULT hr = g_host.control->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
  if (FAILED(hr)) return error->Set("reading", key, hr);
  PushVariant(ctx, result);
}

duk_ret_t ProxyGet(duk_context* ctx) {
  // Returning 0 hands the script undefined for a key that is not a string.
  if (!duk_is_string(ctx, 1)) return 0;
  ScriptError error;
  GetMember(ctx, &error);
  if (error.failed) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s", error.text);
  return 1;
}

// Proxy set(target, key, value).
void SetMember(duk_context* ctx, ScriptError* error) {
  const std::string key = duk_get_string(ctx, 1);
  // The prefix test is case-sensitive and needs at least one more character: onLinkState is a
  // handler, while "on" alone or OnLinkState is looked up on the control.
  if (key.rfind("on", 0) == 0 && key.size() > 2) {
    // duk_put_prop takes the key and value from the top of the stack, where the proxy's receiver
    // argument lies, so both are copied there first.
    duk_dup(ctx, 1);
    duk_dup(ctx, 2);
    duk_put_prop(ctx, 0);
    return;
  }
  DISPID id = 0;
  const MemberInfo* m = FindMember(key, &id);
  // Assigning to a method is refused along with unknown names, and the script gets a TypeError.
  if (!m || m->kind != MemberKind::kProperty) {
    std::snprintf(error->text, sizeof error->text, "the control has no property %s", key.c_str());
    error->failed = true;
    return;
  }
  Variant value = ToVariant(ctx, 2);
  // Automation expects the new value of a property to be labelled with this special id as a named
  // argument; that is why both counts below are 1.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{&value, &put, 1, 1};
  const HRESULT hr = g_host.control->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
  if (FAILED(hr)) error->Set("setting", key, hr);
}

duk_ret_t ProxySet(duk_context* ctx) {
  if (!duk_is_string(ctx, 1)) return 0;
  ScriptError error;
  SetMember(ctx, &error);
  if (error.failed) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s", error.text);
  // A proxy's set trap must answer true for the assignment to count; a false answer raises a
  // TypeError in strict code.
  duk_push_true(ctx);
  return 1;
}

// Leaves one value on the stack, the proxy, which main stores as the global control.
void PushControlObject(duk_context* ctx) {
  duk_push_object(ctx);  // target: holds the event handlers
  // Storing a global pops the value, so a copy is stored and the original stays as the proxy's
  // target. The hidden global lets EventSink read handlers directly, without passing through
  // ProxyGet.
  duk_dup(ctx, -1);
  duk_put_global_string(ctx, "\xff" "handlers");
  duk_push_object(ctx);  // handler
  // The fixed counts match what the engine passes to the traps: target, key and receiver for get,
  // with the value before the receiver for set. They keep the stack indexes used above constant.
  duk_push_c_function(ctx, ProxyGet, 3);
  duk_put_prop_string(ctx, -2, "get");
  duk_push_c_function(ctx, ProxySet, 4);
  duk_put_prop_string(ctx, -2, "set");
  duk_push_proxy(ctx, 0);
}

// Expects the error on top of the stack and leaves a value there, so the caller still has to pop
// it. Any uncaught script error, in a handler or timer too, ends the host.
void ReportScriptError(duk_context* ctx, const char* where) {
  std::cerr << "tovexview-host: script error " << where << ": " << duk_safe_to_stacktrace(ctx, -1) << "\n";
  Exit(kExitScriptError);
}

// ---- events -------------------------------------------------------------------------------------

class EventSink final : public IDispatch {
 public:
  // Hands out the pointer without counting, since the sink is a local object of main and its
  // reference counts are constants.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }  // lives as long as the host
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const OLECHAR* const*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    duk_context* ctx = g_host.ctx.get();
    // The sink is connected before the script engine exists, so events raised while --set values
    // are applied find no context and are dropped, as are those that come after Exit.
    if (!ctx || g_host.exiting || !g_host.events) return S_OK;
    BSTR name = nullptr;
    UINT count = 0;
    // The control sends only a number; the event's type information supplies the name. The handler
    // is looked up with exactly that spelling, so case matters here, unlike for properties.
    if (FAILED(g_host.events->GetNames(id, &name, 1, &count)) || count == 0) return S_OK;
    const std::string handler = "on" + WideToAnsi(BstrView(name));
    SysFreeString(name);
    duk_get_global_string(ctx, "\xff" "handlers");
    duk_get_prop_string(ctx, -1, handler.c_str());
    // An event without a handler is normal. Both the handlers object and the value found are
    // popped, to keep the stack level.
    if (!duk_is_function(ctx, -1)) {
      duk_pop_2(ctx);
      return S_OK;
    }
    duk_get_global_string(ctx, "control");  // this
    // Arguments arrive last first, so counting down restores the script's order: with two
    // arguments, rgvarg[1] is pushed before rgvarg[0].
    for (UINT i = params->cArgs; i-- > 0;) PushVariant(ctx, params->rgvarg[i]);
    // The protected call replaces the function, this and the arguments with one result or error.
    // With the handlers object below it, two values remain to be popped either way.
    if (duk_pcall_method(ctx, duk_idx_t(params->cArgs)) != DUK_EXEC_SUCCESS) ReportScriptError(ctx, handler.c_str());
    duk_pop_2(ctx);
    return S_OK;
  }
};

// ---- host functions -----------------------------------------------------------------------------

duk_ret_t Print(duk_context* ctx) {
  const duk_idx_t n = duk_get_top(ctx);
  std::string line;
  // The arguments are joined with single spaces, and the safe conversion keeps a throwing toString
  // from jumping past the live string.
  for (duk_idx_t i = 0; i < n; ++i) line += (i ? " " : "") + std::string(duk_safe_to_string(ctx, i));
  // Flushing each line makes the output appear at once, even through a pipe.
  std::cout << line << std::endl;
  return 0;
}

// The script continues after this call; host.exit is a request that takes effect once control is
// back in main or the message loop. Without an argument the status is 0.
duk_ret_t HostExit(duk_context* ctx) {
  Exit(duk_get_top(ctx) > 0 ? duk_to_int(ctx, 0) : 0);
  return 0;
}

gboolean FireTimer(gpointer p) {
  const int id = GPOINTER_TO_INT(p);
  // The GLib source ends with this call, so its id must leave the map before script code runs;
  // neither ClearTimeout nor the clean-up in main may remove it again.
  g_host.timers.erase(id);
  duk_context* ctx = g_host.ctx.get();
  if (g_host.exiting) return G_SOURCE_REMOVE;
  duk_get_global_string(ctx, "\xff" "timers");
  duk_get_prop_index(ctx, -1, duk_uarridx_t(id));
  // The entry is deleted before the call, while the copy on the stack keeps the function alive.
  duk_del_prop_index(ctx, -2, duk_uarridx_t(id));
  // The call leaves its result or error in the function's place, so the two pops below are right
  // whether or not anything was called.
  if (duk_is_function(ctx, -1) && duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) ReportScriptError(ctx, "in a timer");
  duk_pop_2(ctx);
  return G_SOURCE_REMOVE;
}

duk_ret_t SetTimeout(duk_context* ctx) {
  if (!duk_is_function(ctx, 0)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "setTimeout needs a function");
  // A missing delay counts as 0 and a negative one is raised to 0, because the cast to unsigned
  // would turn -1 into a wait of many days.
  const int ms = duk_get_top(ctx) > 1 ? std::max(0, duk_to_int(ctx, 1)) : 0;
  const int id = g_host.next_timer++;
  // GLib carries only the number, so the function is kept in this hidden object, where the garbage
  // collector can reach it until the timer fires or is cleared.
  duk_get_global_string(ctx, "\xff" "timers");
  duk_dup(ctx, 0);
  duk_put_prop_index(ctx, -2, duk_uarridx_t(id));
  duk_pop(ctx);
  g_host.timers[id] = g_timeout_add(guint(ms), FireTimer, GINT_TO_POINTER(id));
  duk_push_int(ctx, id);
  return 1;
}

duk_ret_t ClearTimeout(duk_context* ctx) {
  const int id = duk_to_int(ctx, 0);
  // An id that is unknown or has already fired is not in the map, so no GLib source is touched.
  if (auto it = g_host.timers.find(id); it != g_host.timers.end()) {
    g_source_remove(it->second);
    g_host.timers.erase(it);
  }
  duk_get_global_string(ctx, "\xff" "timers");
  duk_del_prop_index(ctx, -1, duk_uarridx_t(id));
  duk_pop(ctx);
  return 0;
}

// Has to run before any page code. Each put takes its value off the stack, so the stack ends as it
// began.
void InstallHostFunctions(duk_context* ctx, const std::vector<std::string>& args) {
  duk_push_c_function(ctx, Print, DUK_VARARGS);
  duk_put_global_string(ctx, "print");
  duk_push_c_function(ctx, SetTimeout, DUK_VARARGS);
  duk_put_global_string(ctx, "setTimeout");
  duk_push_c_function(ctx, ClearTimeout, 1);
  duk_put_global_string(ctx, "clearTimeout");
  duk_push_object(ctx);
  duk_put_global_string(ctx, "\xff" "timers");
  duk_push_object(ctx);
  duk_push_c_function(ctx, HostExit, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "exit");
  // Builds host.args on top of the host object: for the arguments a and b, args[0] is "a" and
  // args[1] is "b".
  duk_push_array(ctx);
  for (size_t i = 0; i < args.size(); ++i) {
    duk_push_string(ctx, args[i].c_str());
    duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
  }
  duk_put_prop_string(ctx, -2, "args");
  duk_put_global_string(ctx, "host");
}

// ---- the container --------------------------------------------------------------------------------

class ContainerWindow : public CWnd {
 public:
  LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
    // The message is not passed on, so the window outlives the request and main can close the
    // control inside it before destroying it.
    if (message == WM_CLOSE) {
      Exit(0);
      return 0;
    }
    // Size messages can come while the window is being created, before main has set the callback.
    // The new width and height are packed in the two halves of l.
    if (message == WM_SIZE && resize) resize(GET_X_LPARAM(l), GET_Y_LPARAM(l));
    return CWnd::WindowProc(message, w, l);
  }
  std::function<void(int, int)> resize;
};

bool RegisterModule(const std::string& path) {
  // RTLD_NOW resolves every function at load time, so a missing symbol is reported here and not in
  // the middle of registration.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::cerr << "tovexview-host: cannot load " << path << ": " << dlerror() << "\n";
    return false;
  }
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  if (!reg) {
    std::cerr << "tovexview-host: " << path << " is no control module (it lacks DllRegisterServer)\n";
    return false;
  }
  const HRESULT hr = reg();
  if (FAILED(hr)) std::cerr << "tovexview-host: registering " << path << " failed: " << HResultText(hr) << "\n";
  return SUCCEEDED(hr);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{tovexview_host::kDescription, "tovexview-host"};
  std::string progid = "KVVIEWERX.KVViewerXCtrl.1", module, script, title = "tovexview-host", size = "640x480";
  std::vector<std::string> sets, script_args;
  double timeout_s = 0;
  bool trusted = false;
  app.add_option("--progid", progid, "ProgID of the control");
  app.add_option("--register", module, "Record this control module in the registry (its DllRegisterServer) first")
      ->type_name("MODULE");
  app.add_option("--script", script, "Page script (JavaScript) to run")->type_name("FILE");
  app.add_option("--set", sets, "Property NAME=VALUE set before the script runs (repeatable), e.g. url=HOST:PORT")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);  // one NAME=VALUE per --set: what follows is the script's
  app.add_option("--size", size, "Size of the control (640x480)")->type_name("WxH");
  app.add_option("--title", title, "Title of the window");
  app.add_option("--timeout", timeout_s, "Exit with status 3 after this many seconds")->type_name("SECONDS");
  app.add_flag("--trusted", trusted, "Drive the control as a trusted program, not as a web page (see below)");
  app.add_option("args", script_args, "Arguments for the script (host.args)");
  app.footer(tovexview_host::kHelpFooter);
  // CallForHelp derives from ParseError, so it must be caught first; otherwise --help would be
  // reported as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "tovexview-host: " << e.what() << " (see --help)\n";
    return kExitUsage;
  }

  int width = 0, height = 0;
  // Both numbers must be read and lie in range: "640" yields only one and is refused, as is
  // "15x480".
  if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width < 16 || height < 16 || width > 8192 ||
      height > 8192) {
    std::cerr << "tovexview-host: --size must be WxH (16..8192)\n";
    return kExitUsage;
  }
  std::string source;
  // The script is read before the control is made, so an unreadable file ends the run with a usage
  // error and no side effects on the registry.
  if (!script.empty()) {
    std::ifstream in(script, std::ios::binary);
    if (!in) {
      std::cerr << "tovexview-host: cannot read " << script << ": " << std::strerror(errno) << "\n";
      return kExitUsage;
    }
    std::stringstream s;
    s << in.rdbuf();
    source = s.str();
  }
  // Registration comes before the ProgID lookup, so one command can both register the control and
  // run it.
  if (!module.empty() && !RegisterModule(module)) return 1;

  CLSID clsid{};
  const std::u16string wide_progid = AnsiToWide(progid);
  HRESULT hr = CLSIDFromProgID(wide_progid.c_str(), &clsid);
  // Runs only if the ProgID was resolved, so hr keeps the first failure for the message below.
  if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, g_host.control.put_void());
  if (FAILED(hr)) {
    const std::string loader = LastModuleLoadError();
    std::cerr << "tovexview-host: cannot make " << progid << ": " << HResultText(hr)
              << (hr == CO_E_DLLNOTFOUND && !loader.empty() ? ": " + loader : std::string()) << "\n";
    return 1;
  }
  // FindMember depends on this type information; without it the script sees no members of the
  // control.
  g_host.control->GetTypeInfo(0, 0, g_host.members.put());
  if (auto provide = g_host.control.As<IProvideClassInfo>()) {
    ComPtr<ITypeInfo> cls;
    if (SUCCEEDED(provide->GetClassInfo(cls.put()))) {
      // Looks at the first two interfaces of the class for the one flagged as a source, which is
      // the interface the control calls out on. If there is none, events stays null and no sink is
      // connected.
      for (UINT i = 0; i < 2; ++i) {
        int flags = 0;
        if (SUCCEEDED(cls->GetImplTypeFlags(i, &flags)) && (flags & IMPLTYPEFLAG_FSOURCE)) cls->GetRefTypeInfo(i, g_host.events.put());
      }
    }
  }
  if (!trusted) {
    if (auto safety = g_host.control.As<IObjectSafety>()) {
      constexpr DWORD kBoth = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
      // The first kBoth says which options are addressed, the second what they are set to, so both
      // are switched on. This precedes the --set values and the script, which therefore already
      // run under them.
      safety->SetInterfaceSafetyOptions(IID_IDispatch, kBoth, kBoth);
    }
  }

  ContainerWindow window;
  if (!window.CreateFrame(title.c_str(), RECT{0, 0, width, height})) {
    std::cerr << "tovexview-host: no display (DISPLAY)\n";
    return 1;
  }
  auto ole = g_host.control.As<IOleObject>();
  const RECT pos{0, 0, width, height};
  // Activation needs the handle of an existing window, so it has to follow CreateFrame.
  if (!ole || FAILED(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, window.GetSafeHwnd(), &pos))) {
    std::cerr << "tovexview-host: the control cannot be activated\n";
    return 1;
  }
  auto in_place = g_host.control.As<IOleInPlaceObject>();
  // Keeps the control as large as the window. in_place is captured by reference, so after main
  // clears it below, later size messages do nothing.
  window.resize = [&](int w, int h) {
    const RECT r{0, 0, w, h};
    if (in_place) in_place->SetObjectRects(&r, &r);
  };

  EventSink sink;
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  if (auto points = g_host.control.As<IConnectionPointContainer>()) {
    TYPEATTR attr{};
    // The connection point is found by the identifier of the event interface. When any of these
    // steps fails, point stays null and the clean-up skips Unadvise.
    if (g_host.events && SUCCEEDED(g_host.events->GetTypeAttr(&attr)) &&
        SUCCEEDED(points->FindConnectionPoint(attr.guid, point.put())))
      point->Advise(&sink, &cookie);
  }

  for (const std::string& s : sets) {
    // Splits at the first equals sign, so the value may contain more: "A=b=c" sets A to "b=c".
    // Without a sign the whole text is the name and the value is empty.
    const size_t eq = s.find('=');
    const std::u16string name = AnsiToWide(s.substr(0, eq));
    const Variant value = Variant::Str(eq == std::string::npos ? std::string_view() : std::string_view(s).substr(eq + 1));
    // Values go as strings, whatever the property's type. A failure is reported but does not stop
    // the remaining settings or the script.
    if (FAILED(hr = InvokeByName(g_host.control.get(), name, DISPATCH_PROPERTYPUT, std::vector<Variant>{value}, nullptr)))
      std::cerr << "tovexview-host: --set " << s.substr(0, eq) << " failed: " << HResultText(hr) << "\n";
  }
  // Applied after the --set values, so the environment wins when both give a password.
  if (const char* password = std::getenv("TOVEXVIEW_PASSWORD")) {
    InvokeByName(g_host.control.get(), u"Password", DISPATCH_PROPERTYPUT, std::vector<Variant>{Variant::Str(std::string_view(password))},
                 nullptr);
  }

  if (timeout_s > 0) {
    // Fractions count, so 1.5 waits 1500 ms, and 0 sets no limit. Being a main-loop source, it
    // cannot interrupt script code that is busy, and it is not in the timers map, so the script
    // cannot clear it.
    g_timeout_add(guint(timeout_s * 1000), [](gpointer) -> gboolean {
      std::cerr << "tovexview-host: time-out\n";
      Exit(kExitTimeout);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  g_host.ctx.reset(duk_create_heap_default());
  InstallHostFunctions(g_host.ctx.get(), script_args);
  PushControlObject(g_host.ctx.get());
  duk_put_global_string(g_host.ctx.get(), "control");
  if (!source.empty()) {
    // Compiles and runs the page in a protected call that leaves one value, result or error, which
    // the pop below removes.
    if (duk_peval_lstring(g_host.ctx.get(), source.data(), source.size()) != 0)
      ReportScriptError(g_host.ctx.get(), "in the page");
    duk_pop(g_host.ctx.get());
  }
  // A script that failed or called host.exit has already set the status, so the loop is not
  // entered.
  if (!g_host.exiting) RunMessageLoop();

  // The page goes: the control is closed and released before the script engine.
  if (point) point->Unadvise(cookie);
  point = nullptr;
  // The sink is disconnected first, so closing the control no longer calls into it. The remaining
  // references are then dropped by hand, because those in g_host would otherwise last until the
  // program's static objects are destroyed.
  if (ole) ole->Close(OLECLOSE_NOSAVE);
  ole = nullptr;
  in_place = nullptr;
  g_host.events = nullptr;
  g_host.members = nullptr;
  g_host.control = nullptr;
  // Pending timers are removed before the heap that holds their functions is destroyed.
  for (const auto& [id, source_id] : g_host.timers) g_source_remove(source_id);
  g_host.ctx.reset();
  window.DestroyWindow();
  return g_host.exit_code;
}
