#include "lib.hpp"

int main(int argc, char** argv) { return brimvale::run(argc, argv); }
