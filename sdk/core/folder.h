// The folder step of every file the SDK creates (recordings, snapshots): make sure the folder of a
// file path exists, creating each missing level.
#pragma once

// True when the folder of path (everything before its last '/') exists as a directory, creating the
// missing levels from the outermost in. False for a path without a folder part (a bare file name),
// for a folder or a level that exists but is not a directory, and when a level cannot be created.
// A '\' is an ordinary character of a file name here, not a separator.
bool EnsureFolderOfPath(const char* path);
