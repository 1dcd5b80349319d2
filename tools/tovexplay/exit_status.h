// The exit statuses of tovexplay, one table for --help, the README and the code.
#pragma once

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,          // any other failure
  kExitUsage = 2,            // the command line is wrong
  kExitUnreachable = 3,      // the camera cannot be reached, or refused the set-up (its status is logged)
  kExitLoginRefused = 4,     // the camera refused the login
  kExitNoMedia = 5,          // connected, but no picture arrived (or a file held none to play)
  kExitNotWritten = 6,       // a recording or snapshot was not written
  kExitFileError = 7,        // a file to play or repair cannot be read
};

// The table above for --help: "Exit status:" and one line per status.
inline const char* ExitStatusHelp() {
  return "Exit status:\n"
         "  0  success\n"
         "  1  any other failure\n"
         "  2  the command line is wrong\n"
         "  3  the camera cannot be reached, or refused the set-up (its status is logged)\n"
         "  4  the camera refused the login\n"
         "  5  connected, but no picture arrived (or a file held none to play)\n"
         "  6  a recording or snapshot was not written\n"
         "  7  a file to play or repair cannot be read\n";
}
