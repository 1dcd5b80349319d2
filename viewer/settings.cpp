#include "viewer/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "platform/automation/oleauto.h"
#include "platform/shell/dialog.h"

// ---- CRegistry ----------------------------------------------------------------------------------

CRegistry::~CRegistry() { CloseKey(); }

bool CRegistry::OpenKey() {
  CloseKey();
  path_ = kSettingsKey;
  HKEY key = nullptr;
  result_ = RegOpenKeyEx(HKEY_LOCAL_MACHINE, WideToAnsi(path_).c_str(), 0, KEY_ALL_ACCESS, &key);
  type_ = 0;
  size_ = 0;
  if (result_ != ERROR_SUCCESS) return false;
  key_ = key;
  return true;
}

bool CRegistry::CreateKey() {
  CloseKey();
  path_ = kSettingsKey;
  HKEY key = nullptr;
  DWORD disposition = 0;
  result_ = RegCreateKeyEx(HKEY_LOCAL_MACHINE, WideToAnsi(path_).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (result_ != ERROR_SUCCESS) {
    char text[64];
    std::snprintf(text, sizeof text, "CreateKey error:%d", int(result_));
    MessageBox(0, text, nullptr, MB_OK);
    return false;
  }
  key_ = key;
  return true;
}

bool CRegistry::ReadString(const std::u16string& name, std::u16string* out) {
  // The value must fit a buffer of 510 bytes of UTF-16: 254 characters and the terminator.
  constexpr size_t kMaxCharacters = 254;
  std::string bytes(kMaxCharacters * 4 + 1, '\0');
  DWORD size = DWORD(bytes.size());
  DWORD type = 0;
  result_ = RegQueryValueEx(key_, WideToAnsi(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
  type_ = type;
  size_ = size;
  if (result_ != ERROR_SUCCESS || type != REG_SZ) return false;
  bytes.resize(size > 0 ? size - 1 : 0);
  std::u16string text = AnsiToWide(bytes);
  if (text.size() > kMaxCharacters) return false;
  *out = std::move(text);
  return true;
}

LONG CRegistry::WriteString(const std::u16string& name, const std::u16string& value) {
  const std::string v = WideToAnsi(value);
  result_ = RegSetValueEx(key_, WideToAnsi(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                          DWORD(v.size() + 1));
  return result_;
}

void CRegistry::CloseKey() {
  if (key_ != HKEY_LOCAL_MACHINE) RegCloseKey(key_);
  key_ = HKEY_LOCAL_MACHINE;
}

// ---- names --------------------------------------------------------------------------------------

namespace {

// The longest text that a name's fields may be: the path limit of the platform's file functions.
constexpr size_t kPathCharacters = 259;
constexpr size_t kNameBuffer = 260;

std::string AddressText(const std::u16string& url, bool append_default_port) {
  std::string address = url.size() <= kPathCharacters ? WideToAnsi(url) : std::string();
  // A camera URL's login (rtsp://user:password@host/...) never goes into a file name.
  if (const size_t scheme = address.find("://"); scheme != std::string::npos) {
    const size_t authority_end = address.find_first_of("/?#", scheme + 3);
    const size_t at = address.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
    if (at != std::string::npos && at > scheme) address.erase(scheme + 3, at - scheme - 2);
  }
  // The address becomes part of one file name: a separator in it must not make folders of it.
  for (char& c : address)
    if (c == '/') c = '_';
  const size_t colon = address.find(':');
  if (colon != std::string::npos)
    address[colon] = '_';
  else if (append_default_port)
    address += "_554";
  return address;
}

uint32_t ChannelNumber(uint32_t channel) { return channel < 100 ? channel + 1 : channel; }

std::string FormatName(const char* format, const std::string& root, const std::string& address, uint32_t channel,
                       const SYSTEMTIME& t) {
  char name[kNameBuffer];
  const int n = std::snprintf(name, sizeof name, format, root.c_str(), t.wYear, t.wMonth, t.wDay, address.c_str(),
                              ChannelNumber(channel), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  if (n < 0 || size_t(n) >= sizeof name) return {};  // a cut name would name another file
  return name;
}

}  // namespace

CaptureSettings ReadCaptureSettings() {
  CaptureSettings s;
  CRegistry reg;
  if (reg.OpenKey()) {
    std::u16string v;
    if (reg.ReadString(u"RecordDisk", &v)) s.record_disk = v;
    if (reg.ReadString(u"CapturePath", &v)) s.capture_path = v;
  }
  return s;
}

std::string EffectiveRecordDisk(const CaptureSettings& settings) {
  if (!settings.record_disk) return UserHomeFolder() + "/";
  return settings.record_disk->size() <= kPathCharacters ? WideToAnsi(*settings.record_disk) : std::string();
}

std::string EffectiveCapturePath(const CaptureSettings& settings) {
  if (!settings.capture_path) return UserHomeFolder();
  return settings.capture_path->size() <= kPathCharacters ? WideToAnsi(*settings.capture_path) : std::string();
}

int32_t CameraHttpPort(const char* address) {
  if (std::strstr(address, "://")) return 0;
  const char* colon = std::strchr(address, ':');
  if (!colon || !colon[1]) return 80;
  return int32_t(std::strtol(colon + 1, nullptr, 10));
}

std::string AutomaticRecordName(const CaptureSettings& settings, const std::u16string& url, uint32_t channel,
                                const SYSTEMTIME& time) {
  return FormatName("%s/RecordFiles/%d-%02d-%02d/(%s)_%u_%d_%02d_%02d_%02d_%02d_%02d.avi", EffectiveRecordDisk(settings),
                    AddressText(url, true), channel, time);
}

std::string AutomaticPictureName(const CaptureSettings& settings, const std::u16string& url, uint32_t channel,
                                 const SYSTEMTIME& time) {
  return FormatName("%s/Picture/%d-%02d-%02d/(%s)_%u_%d_%02d_%02d_%02d_%02d_%02d.jpg", EffectiveCapturePath(settings),
                    AddressText(url, false), channel, time);
}

// ---- page folders -------------------------------------------------------------------------------

namespace {

std::string WithoutTrailingSlashes(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

// The levels of a path: empty and "." parts dropped; ".." kept, for the caller to refuse.
std::vector<std::string> Levels(const std::string& path) {
  std::vector<std::string> levels;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") levels.push_back(std::move(part));
    start = end + 1;
  }
  return levels;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() <= n) return false;  // a name needs something before its extension
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
  return true;
}

std::vector<std::string> Split(const std::string& leaf) { return Levels(leaf); }

std::nullopt_t Refused(std::string* why, const char* cause) {
  *why = cause;
  return std::nullopt;
}

}  // namespace

PageFolders PageFoldersFor(const CaptureSettings& settings) {
  auto chosen = [](const std::optional<std::u16string>& value, const std::string& made) -> std::string {
    if (!value) return made.empty() ? std::string() : made + "/" + kControlFolderName;
    if (value->size() > kPathCharacters) return {};
    const std::string folder = WideToAnsi(*value);
    return folder.empty() || folder[0] != '/' ? std::string() : folder;
  };
  PageFolders f;
  const std::string disk = chosen(settings.record_disk, UserVideosFolder());
  const std::string folder = chosen(settings.capture_path, UserPicturesFolder());
  if (!disk.empty()) f.recordings = WithoutTrailingSlashes(disk) + "/RecordFiles";
  if (!folder.empty()) f.pictures = WithoutTrailingSlashes(folder) + "/Picture";
  return f;
}

std::optional<PagePlacement> PlacePageName(const std::string& name, PageFileKind kind, const PageFolders& folders,
                                           std::string* why) {
  if (name.empty() || name.find('\0') != std::string::npos) return Refused(why, "no name");
  if (name.back() == '/') return Refused(why, "the name is a folder's");
  bool extension_ok = false;
  switch (kind) {
    case PageFileKind::kRecording: extension_ok = EndsWithNoCase(name, ".avi"); break;
    case PageFileKind::kPicture: extension_ok = EndsWithNoCase(name, ".jpg") || EndsWithNoCase(name, ".jpeg"); break;
    case PageFileKind::kPlayback: extension_ok = EndsWithNoCase(name, ".avi") || EndsWithNoCase(name, ".alarm"); break;
  }
  if (!extension_ok) return Refused(why, "the extension is not that of its kind of file");
  const std::vector<std::string> levels = Levels(name);
  for (const std::string& level : levels)
    if (level == "..") return Refused(why, "the name has a \"..\" part");
  std::vector<std::string> candidates;
  if (kind != PageFileKind::kPicture) candidates.push_back(folders.recordings);
  if (kind != PageFileKind::kRecording) candidates.push_back(folders.pictures);
  if (name[0] != '/') {
    if (candidates[0].empty()) return Refused(why, "there is no folder for it");
    return PagePlacement{candidates[0], levels};
  }
  for (const std::string& folder : candidates) {
    if (folder.empty()) continue;
    const std::vector<std::string> root = Levels(std::filesystem::path(folder).lexically_normal().string());
    if (levels.size() <= root.size() || !std::equal(root.begin(), root.end(), levels.begin())) continue;
    return PagePlacement{folder, std::vector<std::string>(levels.begin() + std::ptrdiff_t(root.size()), levels.end())};
  }
  *why = "the name lies outside the folders of its kind";
  return std::nullopt;
}

PagePlacement AutomaticRecordPlacement(const PageFolders& folders, const std::u16string& url, uint32_t channel,
                                       const SYSTEMTIME& time) {
  return {folders.recordings, Split(FormatName("%s%d-%02d-%02d/(%s)_%u_%d_%02d_%02d_%02d_%02d_%02d.avi", "",
                                               AddressText(url, true), channel, time))};
}

PagePlacement AutomaticPicturePlacement(const PageFolders& folders, const std::u16string& url, uint32_t channel,
                                        const SYSTEMTIME& time) {
  return {folders.pictures, Split(FormatName("%s%d-%02d-%02d/(%s)_%u_%d_%02d_%02d_%02d_%02d_%02d.jpg", "",
                                             AddressText(url, false), channel, time))};
}

// ---- trace --------------------------------------------------------------------------------------

std::string TraceFilePath() {
  const std::string folder = UserStateFolder();
  return folder.empty() ? std::string() : folder + "/RegMsg.txt";
}

void AppendTraceRecord(const std::string& message) {
  const std::string path = TraceFilePath();
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  const std::string text = AnsiToWide(message).size() > 2047 ? std::string() : message;
  std::fprintf(f, "Time:%d:%d:%d\nMessage:%s\n", t.wHour, t.wMinute, t.wSecond, text.c_str());
  std::fputc('\0', f);
  std::fclose(f);
}

// ---- player -------------------------------------------------------------------------------------

bool LaunchPlayer(const std::string& module_path, int32_t language) {
  if (HWND running = FindWindow(kPlayerWindowTitle)) return SetForegroundWindow(running);
  const size_t slash = module_path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = module_path.substr(0, slash);
  // Beside the module, else where the build tree (lib/ beside bin/) or an installed tree keeps the
  // programs relative to the libraries.
  std::string program;
  for (const char* relative : {"", "/../bin", "/" TOVEXVIEW_LIB_TO_BIN}) {
    program = folder + relative + "/tovexplay";
    if (access(program.c_str(), X_OK) == 0) break;
  }
  // tovexplay's media player mode asks for a recording and titles its window kPlayerWindowTitle, so
  // that the next launch finds it above. It takes its language from the environment. It plays local
  // files and outlives the page: none of the host's or the player's own settings go with it, the
  // passwords (TOVEXVIEW_PASSWORD, TOVEXPLAY_PASSWORD) above all.
  const std::string lang = std::string("TOVEXPLAY_LANGUAGE=") + (language == 2 ? "CHINESE" : "ENGLISH");
  return CreateDetachedProcess(program, {program, "--media-player"}, {lang}, {"TOVEXVIEW_", "TOVEXPLAY_"});
}
