#include "mcp/rpc.hpp"

#include <algorithm>
#include <string>

#include "mcp/json_text.hpp"
#include "mcp/runner.hpp"
#include "mcp/tools.hpp"

namespace kiv_mcp {

const std::string_view kInstructions =
    "Orvane is the user's KIV task manager. Lists: inbox (unprocessed), next (next actions), "
    "waiting (waiting for someone), someday. Projects are multi-step outcomes; areas are areas "
    "of responsibility; contexts are @places/tools. 'today' is the user's Today list. Dates are "
    "YYYY-MM-DD. Every change is one Undo step in the app; call undo to take back your last "
    "change. Projects, areas and contexts can be named by name or id.";

namespace {

Json initialize_result(const Json& message) {
  Json version = std::string(kDefaultProtocolVersion);
  auto params = message.find("params");
  if (params != message.end() && params->is_object()) {
    auto v = params->find("protocolVersion");
    if (v != params->end() && v->is_string() &&
        std::ranges::find(kProtocolVersions, v->get_ref<const std::string&>()) !=
            std::end(kProtocolVersions))
      version = *v;
  }
  Json server = Json::object();
  server["name"] = std::string(kServerName);
  server["version"] = KIV_VERSION;
  Json result = Json::object();
  result["capabilities"] = Json{{"tools", Json::object()}};
  result["instructions"] = std::string(kInstructions);
  result["protocolVersion"] = std::move(version);
  result["serverInfo"] = std::move(server);
  return result;
}

Json tool_call_result(kiv_core::store::Store& store, const Json& message) {
  std::string name;
  // Absent or null arguments are no arguments; anything else goes to the
  // runner as sent, which refuses what is not an object.
  Json arguments = Json::object();
  auto params = message.find("params");
  if (params != message.end() && params->is_object()) {
    auto n = params->find("name");
    if (n != params->end() && n->is_string()) name = n->get<std::string>();
    auto a = params->find("arguments");
    if (a != params->end() && !a->is_null()) arguments = *a;
  }
  auto outcome = call(store, name, arguments);
  Json text;
  if (!outcome) {
    text = outcome.error().full();
  } else if (outcome->is_string()) {
    text = *outcome;
  } else {
    text = write_pretty(*outcome);
  }
  Json item = Json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  if (!outcome) result["isError"] = true;
  return result;
}

}  // namespace

kiv_core::Result<Json> call(kiv_core::store::Store& store, std::string_view name,
                            const Json& arguments) {
  return kiv_core::with_context(run(store, name, arguments), std::string(name) + " failed");
}

std::optional<Json> handle(kiv_core::store::Store& store, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id_it = message.find("id");
  if (id_it == message.end()) return std::nullopt;
  Json id = *id_it;

  std::string method;
  auto m = message.find("method");
  if (m != message.end() && m->is_string()) method = m->get<std::string>();

  Json reply = Json::object();
  if (method == "ping") {
    reply["result"] = Json::object();
  } else if (method == "initialize") {
    reply["result"] = initialize_result(message);
  } else if (method == "tools/list") {
    reply["result"] = Json{{"tools", tools()}};
  } else if (method == "tools/call") {
    reply["result"] = tool_call_result(store, message);
  } else {
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = "unknown method " + method;
    reply["error"] = std::move(error);
  }
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

std::optional<Json> answer(kiv_core::store::Store& store, const Json& message) {
  std::optional<Json> out;
  if (!message.is_array()) {
    out = handle(store, message);
  } else {
    Json replies = Json::array();
    for (const Json& m : message) {
      if (auto reply = handle(store, m)) replies.push_back(std::move(*reply));
      // Between two calls of a batch as between two requests: a long batch
      // must not keep the log of a file moved away at the path until it
      // ends, where a file restored there would meet it.
      store.finish_leaving();
    }
    if (!replies.empty()) out = std::move(replies);
  }
  // A file found gone from its path while a statement was under way, or by
  // the background look while the store was busy, is let go before the
  // answer goes out.
  store.finish_leaving();
  return out;
}

Json parse_error_reply(std::string_view description) {
  Json error = Json::object();
  error["code"] = -32700;
  error["message"] = std::string(description);
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = nullptr;
  reply["jsonrpc"] = "2.0";
  return reply;
}

}  // namespace kiv_mcp
