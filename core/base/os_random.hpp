// Random bytes from the operating system, for keys, nonces and sign-in
// secrets.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/error.hpp"

namespace kiv_core {

// `n` random bytes from the system's generator (getrandom, waiting for it
// to be seeded). The error is the system's message; each caller words what
// the randomness was for.
Result<std::string> os_random(size_t n);

}  // namespace kiv_core
