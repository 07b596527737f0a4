/*
 * Fills a string from getrandom, asking again for the rest when a call returns fewer bytes or a
 * signal interrupts it.
 */
#include "core/base/os_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kiv_core {

Result<std::string> os_random(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace kiv_core
