// quillarch: one command line, one engine call, its exit status.
#include "commands.h"

int main(int argc, char **argv) { return run_command_line(argc, argv); }
