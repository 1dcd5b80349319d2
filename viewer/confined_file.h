// A file that a page names, opened beneath one of the control's folders without following a link.
//
// The folder's own path is taken as it stands (it is the user's setting or the control's own folder);
// beneath it every level is opened from the descriptor of the level above with O_NOFOLLOW, so a link
// anywhere under the folder, or one swapped in while the walk runs, ends the walk. Missing folders are
// made only beneath the folder, level by level, and a new file is made with O_EXCL, so nothing that
// exists is ever replaced. The SDK's path exports are handed "/proc/self/fd/N" of the opened file:
// that name reaches the very file the walk opened, whatever happens to its path afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ConfinedFile {
 public:
  ConfinedFile() = default;
  ~ConfinedFile() { Close(); }
  ConfinedFile(ConfinedFile&& other) noexcept { *this = std::move(other); }
  ConfinedFile& operator=(ConfinedFile&& other) noexcept;
  ConfinedFile(const ConfinedFile&) = delete;
  ConfinedFile& operator=(const ConfinedFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // "/proc/self/fd/N" of the open file; valid while this object keeps it open.
  std::string SdkPath() const;
  // Removes the file when nothing was written to it (a request that was refused or never served),
  // provided its name beneath the folder still is this file; then closes it.
  void DiscardIfEmpty();
  void Close();

 private:
  friend bool OpenConfined(const std::string&, const std::vector<std::string>&, bool, const std::vector<std::string>&,
                           ConfinedFile*, std::string*);
  int dir_fd_ = -1;  // the folder that holds the file
  int fd_ = -1;
  std::string name_;  // the file's name in that folder
};

// Opens components (names of the levels below root, the file's last) beneath the folder root.
// create: make the missing folders and a new file (refused when the name exists, as anything);
// otherwise open an existing regular file for reading. Refused: an empty, "." or ".." component, a
// link or a non-folder on the way, a file that is no regular file, and any walk that enters one of the
// folders of avoid or starts inside one (compared by device and inode, not by their text). root is
// made when missing and create is set. false with the cause in *why.
bool OpenConfined(const std::string& root, const std::vector<std::string>& components, bool create,
                  const std::vector<std::string>& avoid, ConfinedFile* out, std::string* why);
