// The program's entry: the window shell runs the application and the
// composition root assembles it.

#include "app/program.hpp"

int main(int argc, char** argv) { zelvane::shell::run(argc, argv, zelvane::app::assemble); }
