// Finding a program as execution would: the file that an exec of the name runs, so that a caller
// can say why a start failed, or start the file itself.
#pragma once

#include <string>

// A name with a slash is taken as it is; otherwise the first executable regular file of that name
// along PATH (`pathWhenUnset` where PATH is not set), an empty entry between two colons meaning the
// current folder.
// A relative result is taken from `cwd` when one is given (the child's working folder), else from
// this process's. Returns "" when no such file is found.
std::string LocateExecutable(const std::string& name, const std::string& cwd = "",
                             const char* pathWhenUnset = "/usr/local/bin:/usr/bin:/bin");
