// The subcommand command line: `trivox analyze | synth | resynth | f0 | info`
// with named options. Options are parsed and their ranges checked before any
// file is touched; usage errors print one line on standard error and give
// exit status 2 (driver/subcommand_runs.h describes the runs).
#pragma once

namespace trivox_cli {

// True when the first argument selects the subcommand form: a subcommand name
// or anything beginning with '-'. Otherwise the program runs the positional form.
bool SelectsSubcommands(int argument_count, char** arguments);

// Parses the command line (arguments[0] is the program name), runs the
// subcommand and returns the process exit status.
int RunSubcommands(int argument_count, char** arguments);

}  // namespace trivox_cli
