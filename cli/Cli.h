// quorvex-cli: compares the faces of pictures and lists them, for scripts and batch work.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorvex::cli {

// Exit status. When several comparisons or pictures fail, the largest applies.
enum ExitCode : int {
    kExitOk = 0,
    kExitNoFace = 1,        // a picture has no face (or none whose feature could be taken)
    kExitBadFile = 2,       // a file is missing, unreadable or of an unsupported type; a bad pairs row
    kExitEngineFailed = 3,  // the face engine could not start or failed
    kExitIndexLost = 3,     // a shared index's server went away during the run: the run can be resumed, like
                            // one the engine failed in
    kExitUsage = 64,        // the command line is wrong
};

// Runs the command line `args` (without the program name): results to `out`, messages and timing lines to `err`.
int Run(const std::vector<std::string> &aArgs, std::ostream &aOut, std::ostream &aErr);

}  // namespace quorvex::cli
