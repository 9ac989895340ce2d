// The process entry: see app/main/main.hpp.
#include "app/main/main.hpp"

int main(int argc, char** argv) { return quillmoor::app::run_program(argc, argv); }
