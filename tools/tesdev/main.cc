// tesdev: the command-line front end of the simulated device.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "tesdev: not built yet\n");
  return 2;
}
