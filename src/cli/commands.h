// Running one command line: the GPU forms, the options, and the one engine
// call the command word asks for.
#pragma once

#include "quillarch.h"

// The limits of every engine call: the engine defaults, changed by options.
extern Limits lim;

// Runs the command line and returns the process exit status: 0 success, 1
// engine failure (or info of an unknown kind), 2 usage. The GPU forms replace
// the process or exit (2 or 3) without returning.
int run_command_line(int argc, char **argv);
