// The agent's entry point.
#include <cstdio>

#include "define/version.h"

int main(int, char**) {
  std::printf("%s\n", agent::define::kVersion);
  return 0;
}
