// The orvane executable.
#include "desktop/entry.hpp"

int main(int argc, char** argv) {
  kiv_desktop_lib::run(argc, argv);
  return 0;
}
