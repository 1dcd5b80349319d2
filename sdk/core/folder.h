// The folder step of every file the SDK creates (recordings, snapshots): make sure the folder of a
// file path exists, creating each missing level.
#pragma once

#include <cstddef>

// True when the folder of path (everything before its last '/') exists as a directory, creating the
// missing levels from the outermost in. False for a path without a folder part (a bare file name),
// for a folder or a level that exists but is not a directory, and when a level cannot be created.
// A '\' is an ordinary character of a file name here, not a separator.
// On failure errno says why (ENOTDIR for a level that is not a directory, or mkdir's error); it is
// left as it was for a bare file name.
bool EnsureFolderOfPath(const char* path);

// The cause for a log line when a file at path could not be made (error: the errno of the failed
// step, 0 when unknown): a bare file name is said to be refused as such.
void PathFailureText(const char* path, int error, char* out, size_t size);
