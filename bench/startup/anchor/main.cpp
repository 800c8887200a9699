// Links the libraries of vux but does nothing but print a line.
#include <cstdio>

#include "cmd/cmd.h"

int main(int argc, char**) {
  // Keep the libraries referenced so the link matches the program's.
  if (argc > 99) return vux::cmd::Execute({});
  std::puts("vux version anchor");
  return 0;
}
