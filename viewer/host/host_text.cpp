/*
 * Holds the host's help texts and turns COM error codes into messages for the user. HResultText
 * formats the code, finds its meaning in a fixed table and, where registering the control would
 * help, appends the module path that ModuleHint works out at run time. Three build macros supply
 * the folder and file names, and the build stops if one is absent.
 */
#include "viewer/host/host_text.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/automation/oleauto.h"

#ifndef TOVEXVIEW_HOST_BIN_TO_LIB
#error "the build names the way from the host's folder to the library folder (TOVEXVIEW_HOST_BIN_TO_LIB)"
#endif
#ifndef TOVEXVIEW_INSTALL_LIBDIR
#error "the build names the installed library folder (TOVEXVIEW_INSTALL_LIBDIR)"
#endif
#ifndef TOVEXVIEW_MODULE_NAME
#error "the build names the viewer control's module file (TOVEXVIEW_MODULE_NAME)"
#endif

namespace tovexview_host {

const char* const kDescription =
    "tovexview-host: a window that holds the viewer control (libTovexview.so) and runs a page script\n"
    "that drives it, as a web page drives the control elsewhere. The host makes the control by its\n"
    "ProgID, sets the properties given with --set and runs the --script in JavaScript.\n";

// Static text: the man page is made from it at build time, so it names no path of the build tree.
const char* const kHelpFooter =
    "\n"
    "The script sees the control as the object `control`: its properties and methods by name (any\n"
    "case), its events through handlers such as control.onLinkState = function (id, state) {...}.\n"
    "It also has print(...), setTimeout(f, ms), clearTimeout(id), host.exit(code) and host.args\n"
    "(the arguments after the options).\n"
    "\n"
    "url is HOST:PORT with PORT the camera's HTTP port (its stream and control pages, and its alarm\n"
    "command as well); give it always, 80 included: without it nothing reaches the camera. channel\n"
    "is the stream profile (/camera-media/profileN). tovexplay's ADDRESS differs: there PORT is the\n"
    "alarm command port alone and the HTTP port is --http-port.\n"
    "\n"
    "Recordings and snapshots with no name (StartRecord(\"\", ...), CaptureBMP(\"\")) go to\n"
    "RecordFiles/DATE/ on the recording disk and Picture/DATE/ in the snapshot folder, both the\n"
    "home folder until the settings dialog (PopupConfigDlg) chooses others. A page names files only\n"
    "inside those two folders (a relative name lands in them) unless --trusted.\n"
    "\n"
    "--register MODULE records the control in the registry, once per user ($TOVEX_REGISTRY, else\n"
    "~/.local/share/tovex/registry). MODULE is PREFIX/" TOVEXVIEW_INSTALL_LIBDIR "/" TOVEXVIEW_MODULE_NAME
    " of the installation\n"
    "(the package's PREFIX is /usr).\n"
    "\n"
    "--trusted drives the control as a program the user trusts, not as a web page: without the\n"
    "safe-for-scripting options, it takes file names anywhere the user may write.\n"
    "\n"
    "The password can come from $TOVEXVIEW_PASSWORD (not shown by ps) instead of --set Password=...\n"
    "Exit status: host.exit(code), 0 when the window is closed, 1 when the control cannot be made,\n"
    "2 for a script error or a bad command line, 3 at the time-out.\n";

// Derives the module's path from the running executable instead of a fixed prefix, so the hint
// stays right when the installation is moved as a whole.
std::string ModuleHint() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // The normalization is purely textual: with a relative step of ../lib, a host in /usr/bin
    // gives /usr/bin/../lib/ and the module name, which shortens to /usr/lib/ and that name.
    const std::filesystem::path module =
        (self.parent_path() / TOVEXVIEW_HOST_BIN_TO_LIB / TOVEXVIEW_MODULE_NAME).lexically_normal();
    // A path is offered only if this user can read the file, so the hint can be pasted into a
    // command line.
    if (access(module.c_str(), R_OK) == 0) return module.string();
  }
  // Reached when the link cannot be read or no readable module is there; the user then has to fill
  // in the folder.
  return std::string("PATH/") + TOVEXVIEW_MODULE_NAME;
}

namespace {

// One row of the message table. The module's path cannot be part of the constant text because it
// is known only at run time, so a flag asks for it.
struct Meaning {
  HRESULT code;
  const char* text;
  bool register_hint;  // the text ends in "--register " and the module's path follows
};

// Returns a row of the static table, so the pointer stays valid after the call, or null for a code
// without a row.
const Meaning* Lookup(HRESULT hr) {
  static const Meaning kMeanings[] = {
      {CO_E_CLASSSTRING, "the ProgID is not registered: run with --register ", true},
      {REGDB_E_CLASSNOTREG, "class not registered: run with --register ", true},
      {CO_E_DLLNOTFOUND, "the registered module cannot be loaded (moved or removed?): run with --register ", true},
      {CO_E_ERRORINDLL, "the registered module is no control module (it lacks DllGetClassObject)", false},
      {CLASS_E_CLASSNOTAVAILABLE, "the registered module does not make this class", false},
      {SELFREG_E_CLASS, "the class could not be written to the registry (is $TOVEX_REGISTRY writable?)", false},
      {E_NOINTERFACE, "the object does not offer the interface asked for", false},
      {E_OUTOFMEMORY, "out of memory", false},
      {E_INVALIDARG, "an argument is not valid", false},
      {E_POINTER, "a missing argument", false},
      {E_NOTIMPL, "not implemented", false},
      {E_FAIL, "failed", false},
      {DISP_E_MEMBERNOTFOUND, "no such member, or a property used as a method", false},
      {DISP_E_UNKNOWNNAME, "no member of that name", false},
      {DISP_E_TYPEMISMATCH, "an argument of the wrong type", false},
      {DISP_E_OVERFLOW, "an argument out of range", false},
      {DISP_E_BADPARAMCOUNT, "the wrong number of arguments", false},
      {DISP_E_PARAMNOTOPTIONAL, "an argument is missing", false},
      {DISP_E_BADVARTYPE, "an argument of a type automation does not carry", false},
      {DISP_E_NONAMEDARGS, "named arguments are not taken", false},
      {DISP_E_EXCEPTION, "the control raised an error", false},
  };
  // A linear scan is enough here, since it runs only when an error is being reported. The first
  // row with the code wins, so a second row for the same code would have no effect.
  for (const Meaning& m : kMeanings)
    if (m.code == hr) return &m;
  return nullptr;
}

}  // namespace

std::string HResultText(HRESULT hr) {
  char code[16];
  // The cast to unsigned prints a failure code as eight hexadecimal digits. With the prefix and
  // the NUL that takes 11 of the 16 bytes.
  std::snprintf(code, sizeof code, "0x%08X", uint32_t(hr));
  const Meaning* meaning = Lookup(hr);
  if (!meaning) return code;
  // E_FAIL gives "0x80004005 (failed)". ModuleHint runs only for rows with the flag, so other
  // messages do not touch the file system.
  return std::string(code) + " (" + meaning->text + (meaning->register_hint ? ModuleHint() : "") + ")";
}

}  // namespace tovexview_host
