// The program's entry: everything happens in run.

#include "shell/run.hpp"

int main(int argc, char** argv) { zelvane::shell::run(argc, argv); }
