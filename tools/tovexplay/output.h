// What the player tells its user: progress lines on stdout, each behind the local time, and errors
// as one line on stderr.
#pragma once

#include <string>

namespace tovexplay {

// "[HH:MM:SS] text" on stdout, flushed at once (a pipe or a file sees every line as it happens).
void Say(const std::string& text);
// "tovexplay: text" on stderr.
void Complain(const std::string& text);

}  // namespace tovexplay
