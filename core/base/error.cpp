/*
 * Flattens an error's chain into one string; no messages give "".
 */
#include "core/base/error.hpp"

namespace kiv_core {

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace kiv_core
