// The viewer's settings on the machine: the registry key that holds the recording disk and the
// snapshot folder, the automatic names of record and picture files, the check that keeps
// script-given file names inside those folders, the trace file of the settings dialog, and the launch
// of the local player.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/shell/shell.h"

// HKEY_LOCAL_MACHINE\SOFTWARE\Tovexview\OCX.
inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Tovexview\\OCX";

class CRegistry {
 public:
  CRegistry() = default;
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // Opens the settings key with full access; true on success.
  bool OpenKey();
  // Creates (or opens) the key; on failure shows "CreateKey error:%d" in a message box and returns
  // false.
  bool CreateKey();
  // A string value of the open key, at most 254 characters (a longer one counts as absent).
  bool ReadString(const std::u16string& name, std::u16string* out);
  // Writes a string value, its terminating NUL counted in the size; the registry's result code.
  LONG WriteString(const std::u16string& name, const std::u16string& value);
  void CloseKey();
  LONG result() const { return result_; }

 private:
  LONG result_ = ERROR_SUCCESS;
  DWORD type_ = 0;
  DWORD size_ = 0;
  HKEY key_ = HKEY_LOCAL_MACHINE;  // the root until a key is opened
  std::u16string path_;
};

// What the automatic names are made from.
struct CaptureSettings {
  std::optional<std::u16string> record_disk;   // "RecordDisk" of the registry, when present
  std::optional<std::u16string> capture_path;  // "CapturePath"
};
CaptureSettings ReadCaptureSettings();

// The recording disk and snapshot folder that names use: the registry's values, else the user's home
// folder (the disk form ends in '/', the folder form does not). Empty when too long to use.
std::string EffectiveRecordDisk(const CaptureSettings& settings);
std::string EffectiveCapturePath(const CaptureSettings& settings);

// The camera's HTTP port (its pages and control calls) for the control's `url`: the port after
// "host:", and 80, the port the stream itself goes to, when the url names none. A camera URL
// (scheme://...) carries its own ports and gets 0.
int32_t CameraHttpPort(const char* address);

// "<disk>/RecordFiles/Y-MM-DD/(<address>)_<channel>_Y_MM_DD_hh_mm_ss.avi" and
// "<folder>/Picture/Y-MM-DD/(<address>)_<channel>_Y_MM_DD_hh_mm_ss.jpg"; "" when the name does not
// fit the 260-byte path buffer.
std::string AutomaticRecordName(const CaptureSettings& settings, const std::u16string& url, uint32_t channel,
                                const SYSTEMTIME& time);
std::string AutomaticPictureName(const CaptureSettings& settings, const std::u16string& url, uint32_t channel,
                                 const SYSTEMTIME& time);

// Where a page's files go when the control is safe for scripting: recordings in "<disk>/RecordFiles"
// and snapshots in "<folder>/Picture", where the automatic names go. disk and folder are the
// registry's RecordDisk and CapturePath, else folders made for the control, "<videos>/Tovexview" and
// "<pictures>/Tovexview" of the user (never the home folder itself). Empty when there is none (no
// HOME, a value too long to use).
struct PageFolders {
  std::string recordings, pictures;
};
inline constexpr char kControlFolderName[] = "Tovexview";
PageFolders PageFoldersFor(const CaptureSettings& settings);

enum class PageFileKind { kRecording, kPicture, kPlayback };

// A page's name placed beneath a page folder: the folder, and the levels below it with the file's
// name last.
struct PagePlacement {
  std::string folder;
  std::vector<std::string> components;
};

// Places a page-given name. A relative name goes into the kind's first folder (recordings for
// recordings and files to play, pictures for snapshots); an absolute one must name a file below one of
// the kind's folders (both for files to play), compared level by level, not by text prefix. The
// extension must be the kind's, in any case: ".avi" for recordings, ".jpg" or ".jpeg" for snapshots,
// ".avi" or ".alarm" for files to play. nothing, with the cause in *why, when it is refused.
std::optional<PagePlacement> PlacePageName(const std::string& name, PageFileKind kind, const PageFolders& folders,
                                           std::string* why);

// The automatic names below the page folders: "Y-MM-DD/(<address>)_<channel>_Y_MM_DD_hh_mm_ss.avi"
// (.jpg), as AutomaticRecordName and AutomaticPictureName form them.
PagePlacement AutomaticRecordPlacement(const PageFolders& folders, const std::u16string& url, uint32_t channel,
                                       const SYSTEMTIME& time);
PagePlacement AutomaticPicturePlacement(const PageFolders& folders, const std::u16string& url, uint32_t channel,
                                        const SYSTEMTIME& time);

// Appends "Time:h:m:s\nMessage:<message>\n" and a NUL byte to RegMsg.txt in the user's state folder
// (made when missing); a message over 2047 characters is written empty.
void AppendTraceRecord(const std::string& message);
std::string TraceFilePath();

// Brings the window "Tovex Media Player" forward, or starts "tovexplay --media-player" beside
// module_path with TOVEXPLAY_LANGUAGE "CHINESE" (language 2) or "ENGLISH" in its environment, which
// holds no other TOVEXVIEW_ or TOVEXPLAY_ variable (no password). false when neither happened.
bool LaunchPlayer(const std::string& module_path, int32_t language);
inline constexpr const char* kPlayerWindowTitle = "Tovex Media Player";
