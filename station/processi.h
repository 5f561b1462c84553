#pragma once
// Programs the station starts and does not wait for: spawned without a shell command line
// (the path is one argument), in a session of their own, output discarded, reaped by a
// thread of ours so none stays a zombie.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// argv[0] is the program (an absolute path or a name looked up in PATH); the pid, -1 when
// it could not be started.
using AvviaProcessoFn = std::function<pid_t(const std::vector<std::string>& argv)>;
pid_t AvviaProcesso(const std::vector<std::string>& argv);
// Whether a process started by AvviaProcesso still runs.
bool ProcessoAttivo(pid_t pid);
