// The event-stream reader every adapter runs over a provider's server-sent events: lines of at
// most `ir::maxStreamLine` bytes, "data:" payloads handed to the adapter's frame rules, one
// restorer per choice, flushed in index order before one `Close`, wiped on every way out.
//
// The body arrives in pieces (`feed`), so the reader is driven by the HTTP transfer rather than
// pulling from it; the restorers live in the reader and are wiped when it is destroyed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/ir.hpp"
#include "redact/redact.hpp"
#include "util/context.hpp"

namespace velmora::llm::detail {

class StreamReader;

// The adapter's frame rules: given one payload, report text and finish reasons through the reader
// and answer whether the stream ends here (true) or goes on; an error ends it at once, with no
// flush and no `Close`.
using FrameRules =
    std::function<std::expected<bool, ir::Error>(std::string_view payload, StreamReader& reader)>;

class StreamReader {
 public:
  // `prefix` is the adapter's name ("openai", "anthropic", "gemini").
  StreamReader(std::string prefix, const util::Context& ctx, redact::TokenStore& store,
               redact::Approver& approver, ir::StreamWriter& out, FrameRules rules);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { wipe(); }

  // A piece of the body. An error, or the end of the stream (`ended()`), stops the transfer.
  [[nodiscard]] std::expected<void, ir::Error> feed(std::string_view bytes);
  // The body ended normally: the last line, then the flush and `Close`. Once `ended()`, the
  // flush has already happened and this returns its result.
  [[nodiscard]] std::expected<void, ir::Error> finish();
  [[nodiscard]] bool ended() const { return ended_; }
  // The provider marks the end of its answer: a frame the rules answer with true, or, for a
  // provider without such a frame, `complete()` holding once the frames seen make a whole answer.
  // A body that ends otherwise was cut short (a connection closed early looks like an ordinary
  // end without a length), and finish() fails with "<prefix>: stream: the upstream stream ended
  // before its end marker" instead of closing the answer as complete.
  void requireEnd(std::function<bool()> complete = {}) {
    requireEnd_ = true;
    complete_ = std::move(complete);
  }

  // Frame rules' calls. The first non-empty reason is kept.
  void finishReason(std::string_view reason) {
    if (reason_.empty()) reason_ = reason;
  }
  // A text piece for a choice, restored and passed on as far as it may be.
  [[nodiscard]] std::expected<void, ir::Error> text(std::int64_t index, std::string_view piece);
  // "<prefix>: stream: parsing an upstream frame: <cause>".
  [[nodiscard]] ir::Error frameError(const util::Error& cause) const;
  // "<prefix>: stream: reading the upstream stream: <cause>".
  [[nodiscard]] ir::Error readError(const util::Error& cause) const;

  void wipe() noexcept;

 private:
  [[nodiscard]] std::expected<void, ir::Error> line(std::string_view l);
  [[nodiscard]] std::expected<void, ir::Error> flushAndClose();

  std::string prefix_;
  util::Context ctx_;
  redact::TokenStore& store_;
  redact::Approver& approver_;
  ir::StreamWriter& out_;
  FrameRules rules_;
  std::string buf_;  // the unfinished line
  std::string reason_;
  std::map<std::int64_t, std::unique_ptr<redact::StreamRestorer>> restorers_;
  bool ended_ = false;
  bool requireEnd_ = false;
  std::function<bool()> complete_;
  std::optional<std::expected<void, ir::Error>> result_;
};

// The text the line buffer gives when a line outgrows it.
[[nodiscard]] const util::Error& errLineTooLong();

}  // namespace velmora::llm::detail
