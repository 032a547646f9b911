/*
 * Turns one JSON message from the page into a NativeMessage, or into an error text when its shape
 * is wrong. The op decides which further fields are read; an op with no branch here is accepted
 * with only m.op filled in.
 */
#include "shell/shell.hpp"

namespace velmora::shell {

std::expected<NativeMessage, std::string> parseNativeMessage(Json msg) {
  if (!msg.is_object()) return std::unexpected("malformed message: not an object");
  NativeMessage m;
  // Each field read here is checked first: the JSON library throws on a wrong type, and nothing
  // may be thrown inside the toolkit's callbacks.
  auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    auto it = msg.find(key);
    // A missing or null field leaves out empty: op is then refused below, while text and id may
    // stay empty.
    if (it == msg.end() || it->is_null()) return {};
    if (!it->is_string())
      return std::unexpected("malformed message: \"" + std::string(key) + "\" is not a string");
    // Moving empties the string inside msg, so a key can be read only once.
    out = std::move(it->get_ref<std::string&>());
    return {};
  };
  if (auto r = text("op", m.op); !r) return std::unexpected(r.error());
  if (m.op.empty()) return std::unexpected("malformed message: no operation");
  if (m.op == "call") {
    // Taken as whatever JSON value it is; no conversion happens, so no type error can be thrown.
    if (auto it = msg.find("method"); it != msg.end()) m.method = std::move(*it);
    if (auto it = msg.find("args"); it != msg.end()) m.args = std::move(*it);
  } else if (m.op == "title" || m.op == "clipboard") {
    if (auto r = text("text", m.text); !r) return std::unexpected(r.error());
  } else if (m.op == "drop") {
    if (auto r = text("id", m.id); !r) return std::unexpected(r.error());
    if (auto u = msg.find("uris"); u != msg.end() && !u->is_null()) {
      if (!u->is_array()) return std::unexpected("malformed message: \"uris\" is not a list");
      for (const auto& uri : *u)
        if (uri.is_string()) m.uris.push_back(uri.get<std::string>());
    }
    if (auto a = msg.find("attrs"); a != msg.end() && !a->is_null()) {
      if (!a->is_object()) return std::unexpected("malformed message: \"attrs\" is not an object");
      for (const auto& [k, v] : a->items())
        if (v.is_string()) m.attrs[k] = v.get<std::string>();
    }
  }
  return m;
}

}  // namespace velmora::shell
