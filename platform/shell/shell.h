// The shell's services that the viewer control calls: its own module file and version, the system
// folder, drives, the local time, the user's state folder, starting a program, and finding and raising
// a top-level window by its title.
//
// Contract:
// - Drives are the mounted file systems of the mount table (the file named by TOVEX_MOUNTS when it
//   is set, else /proc/self/mounts); a drive's root is its mount point with a trailing '/' ("/",
//   "/mnt/data/"). A drive is fixed when its file system sits on a local block device that is not
//   removable media (a CD or DVD drive is DRIVE_CDROM, network file systems DRIVE_REMOTE, memory file
//   systems DRIVE_RAMDISK; pseudo file systems are no drives).
// - A module's file version is a VS_FIXEDFILEINFO block (52 bytes) in the ELF section
//   ".tovex_version" of the file, which TOVEX_FILE_VERSION places there.
// - Windows are found on the display named by DISPLAY, among the children of the root window and,
//   for windows that a window manager framed, their children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/window.h"

using DWORD = uint32_t;
using UINT = uint32_t;

// ---- module, version ----------------------------------------------------------------------------

// The full path of the shared object (or program) that holds address; "" when unknown.
std::string GetModuleFileName(const void* address);

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
constexpr DWORD kVersionSignature = 0xFEEF04BD;

// Places a version block in the module being built: TOVEX_FILE_VERSION(6, 5, 0, 1);
#define TOVEX_FILE_VERSION(a, b, c, d)                                                                     \
  extern "C" __attribute__((used, section(".tovex_version"))) const VS_FIXEDFILEINFO tovex_file_version = { \
      kVersionSignature, 0x00010000, (DWORD(a) << 16) | DWORD(b), (DWORD(c) << 16) | DWORD(d),             \
      (DWORD(a) << 16) | DWORD(b), (DWORD(c) << 16) | DWORD(d), 0x3F, 0, 0x4, 0x2, 0, 0, 0}

// Reads the version section of the file. The section must be present and exactly 52 bytes long;
// *size receives its length when it is found.
bool GetFileVersionInfo(const std::string& path, VS_FIXEDFILEINFO* info, uint32_t* size);

// The folder of the system's shared libraries; false when it cannot be found.
bool GetSystemDirectory(std::string* path);

// ---- drives -------------------------------------------------------------------------------------

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// The drive roots in the mount table's order; nullopt when the table cannot be read.
std::optional<std::vector<std::string>> GetLogicalDriveStrings();
UINT GetDriveType(const std::string& root);

// ---- time, folders ------------------------------------------------------------------------------

struct SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* time);

// $XDG_STATE_HOME/tovex, else ~/.local/state/tovex (not created here); "" without HOME.
std::string UserStateFolder();
// The user's home folder ($HOME); "" when unset.
std::string UserHomeFolder();
// The user's videos and pictures folders: XDG_VIDEOS_DIR and XDG_PICTURES_DIR of the XDG user
// directories (user-dirs.dirs), else, and when one names the home folder itself, ~/Videos and
// ~/Pictures (not created here); "" without HOME.
std::string UserVideosFolder();
std::string UserPicturesFolder();

// ---- processes and windows ----------------------------------------------------------------------

// Starts program with the arguments (argv[0] is the program path) and this process's environment
// without the variables whose names begin with one of drop_prefixes, plus extra_env ("NAME=value"
// entries, which win), inheriting no descriptors beyond the standard three, and does not wait for
// it; the child is not left for this process to reap. false when the program cannot be started.
bool CreateDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env = {},
                           const std::vector<std::string>& drop_prefixes = {});

// The top-level window whose title (_NET_WM_NAME, else WM_NAME) equals title, or 0.
HWND FindWindow(const char* title);
// Raises the window, asks a window manager to activate it and gives it the keyboard focus.
bool SetForegroundWindow(HWND window);
