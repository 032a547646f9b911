// Error values with a cause chain.
//
// An `Error` is a message plus, optionally, the error it wraps and a numeric code of the layer that
// made it. Layers put their context in front: `Error::wrap("sync", cause)` reads "sync: <cause>",
// and `is` still finds the cause (or any sentinel) anywhere down the chain. Copies share one
// immutable node, so a sentinel keeps its identity however often it is passed on. Thread safety:
// immutable, safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

class Error {
 public:
  explicit Error(std::string text)
      : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}
  static Error withCode(std::uint32_t code, std::string text) {
    return Error(Node{std::move(text), code, {}});
  }
  // A coded error that wraps a cause, for callers that act on the code and reword the cause.
  static Error withCode(std::uint32_t code, std::string text, const Error& cause) {
    return Error(Node{std::move(text), code, cause.node_});
  }
  // "prefix: cause", keeping the cause recognisable to `is`.
  static Error wrap(std::string_view prefix, const Error& cause) {
    return Error(Node{std::string(prefix) + ": " + cause.text(), {}, cause.node_});
  }
  // A complete text that already contains the cause's text somewhere (Go's %w in the middle).
  static Error wrapText(std::string text, const Error& cause) {
    return Error(Node{std::move(text), {}, cause.node_});
  }

  const std::string& text() const noexcept { return node_->text; }
  // The code of this value itself, not of a wrapped cause.
  std::optional<std::uint32_t> code() const noexcept { return node_->code; }
  std::optional<Error> cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }

  // True when `target` is this error or any error it wraps. Two distinct values also match when
  // both carry a code and have the same code and text (how coded sentinels compare).
  [[nodiscard]] bool is(const Error& target) const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
      if (n->code && target.node_->code && *n->code == *target.node_->code &&
          n->text == target.node_->text)
        return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::optional<std::uint32_t> code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(Node n) : node_(std::make_shared<const Node>(std::move(n))) {}
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

// An operating-system failure in Go's words: "open /path: permission denied" (op, path and the
// lower-cased text of `errnum`), or "op: text" when `path` is empty.
[[nodiscard]] Error osError(std::string_view op, std::string_view path, int errnum);

}  // namespace velmora::util
