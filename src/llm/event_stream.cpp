/*
 * Cuts the body into lines, gives each "data:" payload to the frame rules and sends the restored
 * text to the writer. feed() keeps an unfinished line in buf_; line() runs the rules, which report
 * back through text() and finishReason(). A rule that answers true, or finish(), leads to
 * flushAndClose(). Once ended_ is set, feed() ignores further bytes and finish() repeats the
 * stored result_, so the flush does not run twice.
 */
#include "llm/detail/stream.hpp"
#include "llm/detail/wire.hpp"

namespace velmora::llm::detail {

const util::Error& errLineTooLong() {
  static const util::Error e("bufio.Scanner: token too long");
  return e;
}

StreamReader::StreamReader(std::string prefix, const util::Context& ctx, redact::TokenStore& store,
                           redact::Approver& approver, ir::StreamWriter& out, FrameRules rules)
    : prefix_(std::move(prefix)),
      ctx_(ctx),
      store_(store),
      approver_(approver),
      out_(out),
      rules_(std::move(rules)) {}

// A second call finds the map and the buffer empty and changes nothing, so a frame rule and feed()
// may both wipe for one failure. reason_ is left alone because flushAndClose() passes it on after
// wiping.
void StreamReader::wipe() noexcept {
  for (auto& [i, r] : restorers_) r->Wipe();
  restorers_.clear();
  util::wipe(buf_);
  buf_.clear();
}

ir::Error StreamReader::frameError(const util::Error& cause) const {
  return ir::Error(util::Error::wrapText(
      prefix_ + ": stream: parsing an upstream frame: " + cause.text(), cause));
}

ir::Error StreamReader::readError(const util::Error& cause) const {
  return ir::Error(util::Error::wrapText(
      prefix_ + ": stream: reading the upstream stream: " + cause.text(), cause));
}

std::expected<void, ir::Error> StreamReader::text(std::int64_t index, std::string_view piece) {
  if (piece.empty()) return {};
  // The lookup adds an empty slot for a new index and the next line fills it, so a restorer exists
  // only for choices that sent text.
  auto& r = restorers_[index];
  if (!r) r = std::make_unique<redact::StreamRestorer>(store_, approver_);
  auto released = r->Write(ctx_, util::asBytes(piece));
  if (!released)
    return std::unexpected(ir::Error(util::Error::wrapText(
        prefix_ + ": stream: restore: " + released.error().text(), released.error())));
  if (released->empty()) return {};
  auto sent = out_.Delta(index, util::asChars(*released));
  util::wipeAndClear(*released);
  if (!sent) return std::unexpected(ir::Error(sent.error()));
  return {};
}

std::expected<void, ir::Error> StreamReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (!l.starts_with("data:")) return {};
  const std::string payload = trimSpace(l.substr(5));
  auto end = rules_(payload, *this);
  if (!end) return std::unexpected(end.error());
  if (*end) {
    // Set before the flush, so that a failed flush still counts as the end and finish() returns
    // its error.
    ended_ = true;
    result_ = flushAndClose();
    if (!*result_) return std::unexpected(result_->error());
  }
  return {};
}

std::expected<void, ir::Error> StreamReader::feed(std::string_view bytes) {
  if (ended_) return {};
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before copying, so buf_ stays below ir::maxStreamLine however long a line without
      // a newline grows.
      if (buf_.size() + bytes.size() >= ir::maxStreamLine) {
        wipe();
        return std::unexpected(readError(errLineTooLong()));
      }
      buf_.append(bytes);
      return {};
    }
    std::expected<void, ir::Error> r;
    if (buf_.empty()) {
      if (nl >= ir::maxStreamLine) {
        wipe();
        return std::unexpected(readError(errLineTooLong()));
      }
      r = line(bytes.substr(0, nl));
    } else {
      if (buf_.size() + nl >= ir::maxStreamLine) {
        wipe();
        return std::unexpected(readError(errLineTooLong()));
      }
      buf_.append(bytes.substr(0, nl));
      std::string whole;
      // The swap empties buf_ for the next line. With "da" buffered and "ta: x\n" arriving, nl is
      // 5, whole becomes "data: x" and 6 bytes are dropped from the piece.
      whole.swap(buf_);
      r = line(whole);
      util::wipe(whole);
    }
    bytes.remove_prefix(nl + 1);
    if (!r) {
      wipe();
      return r;
    }
    if (ended_) return {};
  }
  return {};
}

std::expected<void, ir::Error> StreamReader::finish() {
  if (ended_) return result_ ? *result_ : std::expected<void, ir::Error>{};
  if (!buf_.empty()) {
    std::string last;
    last.swap(buf_);
    auto r = line(last);
    util::wipe(last);
    if (!r) {
      wipe();
      return r;
    }
    if (ended_) return *result_;
  }
  ended_ = true;
  if (requireEnd_ && !(complete_ && complete_())) {
    wipe();
    result_ = std::unexpected(ir::Error(
        util::Error(prefix_ + ": stream: the upstream stream ended before its end marker")));
    return *result_;
  }
  result_ = flushAndClose();
  return *result_;
}

std::expected<void, ir::Error> StreamReader::flushAndClose() {
  // std::map keeps the choices in ascending index order.
  for (auto& [index, r] : restorers_) {
    auto held = r->Flush();
    if (!held) {
      // wipe() clears the map being looped over, so the loop must be left at once.
      wipe();
      return std::unexpected(ir::Error(
          util::Error::wrapText(prefix_ + ": stream: " + held.error().text(), held.error())));
    }
    if (held->empty()) continue;
    auto sent = out_.Delta(index, util::asChars(*held));
    util::wipeAndClear(*held);
    if (!sent) {
      wipe();
      return std::unexpected(ir::Error(sent.error()));
    }
  }
  wipe();
  auto closed = out_.Close(reason_);
  if (!closed) return std::unexpected(ir::Error(closed.error()));
  return {};
}

}  // namespace velmora::llm::detail
