/*
 * Turns raw bytes into base64 text with libsodium's encoder, which picks alphabet and padding by
 * variant.
 */
#include "core/base/base64.hpp"

#include <sodium.h>

namespace kiv_core {

std::string base64_text(std::string_view bytes, Base64 variant) {
  const int v = variant == Base64::standard ? sodium_base64_VARIANT_ORIGINAL
                                            : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // This length counts the NUL that sodium_bin2base64 writes; empty input gives 1.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace kiv_core
