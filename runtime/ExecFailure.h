// Why an exec failed, in words a person can act on. An exec answers ENOENT ("No such file or
// directory") also for a file that is there, when something it needs is missing: the interpreter
// its "#!" line names, the loader its ELF header names, or, when that interpreter is itself a
// script or a program, what that one needs in turn. Taken alone the answer reads as if the file
// were missing; this finds what is.
#pragma once

#include <string>

// The reason to give for an exec of `program` (a path, or a bare name found along PATH as exec
// finds it) from the working folder `cwd` ("" for this process's) that failed with `error`: the
// system's text, or, for ENOENT on a file that exists, what it lacks ("its interpreter /bin/sh\r
// was not found (...)", "its dynamic loader /lib/ld.so was not found", "its interpreter /x cannot
// start: its interpreter /y was not found"). Call it right after the failure: it looks at the files
// as they are now.
std::string ExecFailureReason(const std::string& program, const std::string& cwd, int error);
