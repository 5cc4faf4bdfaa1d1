// The command-line program: argument handling, the stage order, timing lines.
#pragma once

// Runs the whole program on the command line (argv[0] is the program name) and
// returns the process exit status.
int RunPipeline(int argument_count, char** arguments);
