#include "driver/pipeline.h"

int main(int argc, char** argv) { return RunPipeline(argc, argv); }
