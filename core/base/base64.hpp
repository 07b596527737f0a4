// Writing bytes as base64 text.
#pragma once

#include <string>
#include <string_view>

namespace kiv_core {

enum class Base64 {
  standard,      // "+" and "/", "=" padding (RFC 4648 section 4)
  url_unpadded,  // "-" and "_", no padding (section 5)
};

// `bytes` as base64 text in the given alphabet.
std::string base64_text(std::string_view bytes, Base64 variant);

}  // namespace kiv_core
