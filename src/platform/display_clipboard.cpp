/*
 * Forwards each clipboard call to whichever implementation an atomic pointer names: the in-process
 * one at first, the display's after a successful switch. The switch is one-way and builds the
 * display clipboard through a process-wide factory, which must be set beforehand.
 */
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/clipboard.hpp"

namespace velmora::platform {

SystemClipboard::SystemClipboard() : active_(&memory_) {}
SystemClipboard::~SystemClipboard() = default;

std::expected<std::string, util::Error> SystemClipboard::readText() {
  return active_.load()->readText();
}
std::expected<void, util::Error> SystemClipboard::writeText(std::string_view text) {
  return active_.load()->writeText(text);
}
std::expected<SecretWriteReport, util::Error> SystemClipboard::writeTextSecret(
    std::string_view text) {
  return active_.load()->writeTextSecret(text);
}
std::uint32_t SystemClipboard::sequenceNumber() {
  return active_.load()->sequenceNumber();
}

std::expected<void, util::Error> SystemClipboard::useDisplay() {
  std::lock_guard lock(switchMu_);
  // A repeated call must stop here: building again would destroy the clipboard that other threads
  // may be using through the raw pointer.
  if (onDisplay()) return {};
  auto d = newDisplayClipboard();
  if (!d) return std::unexpected(d.error());
  display_ = std::move(*d);
  // The in-process text goes: from now on the display holds the clipboard.
  (void)memory_.writeText({});
  // Published last, because callers load this pointer without taking switchMu_ and must find a
  // fully built clipboard behind it.
  active_.store(display_.get());
  return {};
}

namespace {
std::atomic<DisplayClipboardFactory> displayFactory{nullptr};
}  // namespace

void setDisplayClipboard(DisplayClipboardFactory make) {
  displayFactory.store(make);
}

bool displayClipboardAvailable() {
  return displayFactory.load() != nullptr;
}

std::expected<std::unique_ptr<Clipboard>, util::Error> newDisplayClipboard() {
  const DisplayClipboardFactory make = displayFactory.load();
  if (make == nullptr) return std::unexpected(util::Error("clipboard: no display is open"));
  return make();
}

}  // namespace velmora::platform
