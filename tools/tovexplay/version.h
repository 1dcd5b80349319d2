// What tovexplay --version prints.
#pragma once

#include <string>

namespace tovexplay {

// "tovexplay X.Y.Z" and, on a second line, the version of the libTovexlink.so the process loaded
// (KVNET_GetVersion) with its path: which library the dynamic loader found is what a user who mixes
// installations needs to know.
std::string VersionText();

}  // namespace tovexplay
