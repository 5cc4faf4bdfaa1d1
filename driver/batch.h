// Many files in one command: `trivox analyze|resynth` with several inputs or a
// list file and --out-dir. Entries are split into shards (--shard K/N takes
// entries K, K + N, K + 2N, ...), outputs already present are skipped with
// --resume, and files run in parallel on --jobs workers. A failing file
// reports its line and the others go on; the exit status is 1 when any failed.
#pragma once

#include <string>
#include <vector>

#include "driver/subcommand_runs.h"

namespace trivox_cli {

// One file of a batch: its output is named `id` plus the command's extension.
struct BatchEntry {
  std::string id;
  std::string path;
};

struct BatchOptions {
  std::vector<std::string> inputs;  // from the command line; id = file name without extension
  std::string list_file;            // empty: none
  std::string out_dir;
  int jobs = 0;                // files at once; 0: one per core
  bool threads_given = false;  // --threads was given (else 1 thread per file with jobs > 1)
  int shard_index = 1;         // K of --shard K/N, 1-based
  int shard_count = 1;         // N
  bool resume = false;
};

enum class BatchCommand { kAnalyze, kResynth };

// The entries of a list file: one path per line (id = its file name without
// extension), or "ID PATH" lines as in a Kaldi wav.scp. Blank lines and lines
// starting with '#' are skipped. On failure *message names the file and line.
bool ReadEntryList(const std::string& list_file, std::vector<BatchEntry>* entries,
                   std::string* message);

// The file name of path without folder and last extension.
std::string EntryIdOf(const std::string& path);

// Parses "K/N" with 1 <= K <= N; false otherwise.
bool ParseShard(const std::string& text, int* index, int* count);

// Runs the batch and returns the exit status.
int RunBatch(BatchCommand command, const BatchOptions& batch, const AnalysisOptions& analysis,
             const SynthesisOptions& synthesis, const RunOptions& run);

}  // namespace trivox_cli
