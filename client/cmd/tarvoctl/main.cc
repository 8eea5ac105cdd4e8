#include <cstdlib>

#include "cmd/tarvoctl/root.h"

int main(int argc, char** argv) {
  // The exit status is the status code of the command's error; the system keeps its low 8 bits.
  std::exit(tarvoctl::Run(argc, argv));
}
