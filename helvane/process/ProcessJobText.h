// Texts around a process job that need no state: the quoting of its command line, its environment
// and the lines of its console mirror.
#pragma once

#include <string>
#include <vector>

// The text wrapped in double quotes, inner double quotes preceded by a backslash.
std::string QuoteProcessArgument(const std::string& text);

// The base environment with the variables that keep programs from waiting for a user set, each
// replacing every entry of its name.
std::vector<std::string> ProcessJobEnvironment(const std::vector<std::string>& base);

// Console mirror in prefixed mode: every complete line of pending + chunk as "[job stream] line\n";
// a CR at the very end waits for a possible LF unless flushing; a partial line longer than 16383
// bytes, or any when flushing, is written at once. The rest stays in pending.
std::string PrefixedMirrorLines(std::string& pending, const std::string& chunk, const std::string& jobId,
                                const std::string& stream, bool flush);
