/*
 * Turns a posted command address into a named call with JSON arguments and hands it, with the raw
 * body, to the dispatcher. The path gives the name; the query is split while still
 * percent-encoded, and only the "args" value is then decoded and parsed. A failure in any of these
 * steps becomes one error text, answered without reaching the dispatcher.
 */
#include "desktop/body_call.hpp"

#include <optional>

namespace kiv_desktop_lib {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as encodeURIComponent encodes; "+" stays a plus sign.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes (0 + 2 < 3), while "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit(text[i + 1]);
    int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%C3" gives 12 * 16 + 3 = 195, one raw byte; UTF-8 is not checked here.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The raw value of `key` in a query "a=1&b=2"; none when it is absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  // The first pair with the key wins. Splitting comes before decoding, so a "%26" inside a value
  // does not end it.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

kiv_core::Result<BodyCall> body_call_of(std::string_view path, std::string_view query) {
  auto bad = [&] { return kiv_core::fail("bad command address " + std::string(path)); };
  if (!path.starts_with(kBodyCallPrefix)) return bad();
  std::string_view name = path.substr(kBodyCallPrefix.size());
  // The name is taken as it stands, without percent-decoding.
  if (name.empty() || name.find('/') != std::string_view::npos) return bad();
  BodyCall call{std::string(name), kiv_core::Json::object()};
  std::optional<std::string_view> raw = query_value(query, "args");
  if (!raw) return call;
  std::optional<std::string> text = percent_decoded(*raw);
  if (!text) return bad();
  auto args = kiv_core::parse_json(*text);
  if (!args || !args->is_object()) return bad();
  call.args = std::move(*args);
  return call;
}

void dispatch_body_call(Dispatcher& dispatcher, std::string_view path, std::string_view query,
                        std::string body, Responder&& respond) {
  auto call = body_call_of(path, query);
  if (!call) {
    respond.answer(Answer::error(call.error().top()));
    return;
  }
  if (!dispatcher.handle(call->name, std::move(call->args), std::move(respond), std::move(body))) {
    respond.answer(Answer::error("Command " + call->name + " not found"));
  }
}

}  // namespace kiv_desktop_lib
