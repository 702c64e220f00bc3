#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The executable called `name` in the first absolute folder of PATH that holds one; empty when
// none does. Relative and empty PATH entries are skipped so the working folder is never searched.
std::string findOnPath(const std::string& name);

// Runs arguments[0] (a path, no shell involved) with the remaining arguments, standard input and
// error on /dev/null, and collects its standard output. False when it cannot be started, is killed
// or exits with a status other than 0.
bool runForOutput(const std::vector<std::string>& arguments, std::string& output);
// Runs arguments[0] the same way with standard error in the same text; returns the exit code, or
// -1 when it cannot be started or does not exit normally.
int runWithOutput(const std::vector<std::string>& arguments, std::string& output);

// Starts `/bin/sh -c command` with a pipe to its standard input, in a process group of its own so
// that the shell and everything it started can be stopped together. The write end (close-on-exec)
// goes to `input`. False when the pipe or the process cannot be made.
bool startShellWithInput(const std::string& command, pid_t& child, int& input);

}  // namespace platform
