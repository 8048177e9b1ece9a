// `tavrelctl file attrib|lock|unlock|show|put|delete`: what the emulated
// PC's file system refuses, staged and shown from the command line, and
// files written and deleted through its rules.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/files.h"

namespace Kestrane::Tools {

// args are the words after "file":
//   attrib +R|-R [+H|-H ...] PATH   set or clear attributes (R, H, S, A)
//   lock [--exclusive] PATH         a program of the PC holds the file: as a
//                                   running image (delete refused, rename
//                                   allowed) or without sharing (every open
//                                   refused), until unlocked or the restart
//   unlock PATH
//   show PATH                       one "name: value" line each
//   put PATH --from HOSTFILE|--text TEXT
//                                   writes the file (its folders made), as
//                                   an installer drops one
//   delete PATH
// PATH is a Windows path as a 64-bit program sees it. Answers the exit code:
// 0 done, 1 failed (the reason on `err`).
int RunFileCommand(Kestrane::Platform::Files& files, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err);

}  // namespace Kestrane::Tools
