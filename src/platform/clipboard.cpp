/*
 * Keeps one text in process memory behind a mutex, together with a secret flag and a counter that
 * advances on each write. The public methods take the lock, and the two private helpers rely on it
 * being held. A read or write first uses up a planted failure, so a failed write leaves text, flag
 * and counter as they were. An external write skips that check and leaves the planted failure for
 * the next call.
 */
#include "platform/clipboard.hpp"

namespace velmora::platform {

std::optional<util::Error> MemoryClipboard::takeFailure() {
  // Moving out of an optional leaves it engaged, so without the reset the same failure would be
  // reported again on every later call.
  auto f = std::move(fail_);
  fail_.reset();
  return f;
}

void MemoryClipboard::replace(std::string_view text, bool secret) {
  text_ = util::SecretBytes::copyOf(util::asBytes(text));
  secret_ = secret;
  // 0 means "unknown" to callers, so the counter skips it when it wraps.
  if (++seq_ == 0) seq_ = 1;
}

std::expected<std::string, util::Error> MemoryClipboard::readText() {
  std::lock_guard lock(mu_);
  if (auto f = takeFailure()) return std::unexpected(*f);
  return std::string(util::asChars(text_.view()));
}

std::expected<void, util::Error> MemoryClipboard::writeText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto f = takeFailure()) return std::unexpected(*f);
  replace(text, false);
  return {};
}

std::expected<SecretWriteReport, util::Error> MemoryClipboard::writeTextSecret(
    std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto f = takeFailure()) return std::unexpected(*f);
  replace(text, true);
  return SecretWriteReport{seq_, {}};
}

std::uint32_t MemoryClipboard::sequenceNumber() {
  std::lock_guard lock(mu_);
  return seq_;
}

void MemoryClipboard::externalWrite(std::string_view text) {
  std::lock_guard lock(mu_);
  replace(text, false);
}

std::optional<std::string> MemoryClipboard::marker(std::string_view target) const {
  std::lock_guard lock(mu_);
  if (secret_ && target == secretHintTarget) return std::string(secretHintValue);
  return std::nullopt;
}

void MemoryClipboard::failNext(util::Error e) {
  std::lock_guard lock(mu_);
  fail_ = std::move(e);
}

}  // namespace velmora::platform
