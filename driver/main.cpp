#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "driver/pipeline.h"
#include "driver/subcommands.h"
#include "trivox/detail/output_file.h"

namespace {

constexpr int EXIT_OUT_OF_MEMORY = 1;
// Blocks at least this large come straight from the kernel and go back to it
// when freed. Left to itself the allocator raises the bound to the largest
// block freed so far (up to 32 MB), and a long run then keeps tens of MB of
// freed stage arrays resident: 233 MB instead of 178 MB at the peak of ten
// minutes at 16 kHz on one core.
constexpr int KERNEL_BLOCK_BYTES = 1 << 20;

// An allocation the machine cannot serve ends the run with one message line
// after the console output so far, instead of an uncaught exception.
[[noreturn]] void ReportOutOfMemory() {
  std::printf("Not enough memory.\n");
  std::exit(EXIT_OUT_OF_MEMORY);
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, KERNEL_BLOCK_BYTES);
  // An interrupted run leaves no half-written temporary beside its output.
  trivox::detail::RemoveTemporariesOnSignals();
  // The subcommands report a failed allocation through the library's results.
  if (trivox_cli::SelectsSubcommands(argc, argv)) return trivox_cli::RunSubcommands(argc, argv);
  std::set_new_handler(ReportOutOfMemory);
  return RunPipeline(argc, argv);
}
