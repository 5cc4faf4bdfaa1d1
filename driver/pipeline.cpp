#include "driver/pipeline.h"

#include <cstdio>

int RunPipeline(int argument_count, char** arguments) {
  (void)argument_count;
  (void)arguments;
  std::printf("error\n");
  return 2;
}
