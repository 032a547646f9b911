// The system clipboard as the desktop features see it: plain text in and out, a secret write that
// asks clipboard managers to keep the text out of their history, and a sequence number that
// changes with every write by anyone, so a later clearing can tell whether the text it wrote is
// still there.
//
// `MemoryClipboard` is the in-process clipboard used without a display and by tests; it also plays
// "another program" through `externalWrite`. `SystemClipboard` is what the application uses: the
// in-process clipboard until `useDisplay` switches it to the display's GTK clipboard, which the
// native shell opens. GTK is only touched on the thread that runs its main loop: every call is
// handed to that thread and waited for (run in place when the caller is that thread, or when no
// loop runs any more). A secret is offered with the extra target "x-kde-passwordManagerHint" =
// "secret", which clipboard managers read as "do not record". The display clipboard counts a
// change whenever the text stops being ours (another program or another part of this process
// took the clipboard), which is what "nothing was copied since" means for the secret clearing.
//
// Thread safety: every implementation is safe to call from any thread. Ownership: implementations
// keep their own copy of the text and wipe it when it is replaced or released.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::platform {

// The clipboard target that tells KDE's Klipper and compatible managers not to record a secret.
inline constexpr std::string_view secretHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::string_view secretHintValue = "secret";

struct SecretWriteReport {
  // The sequence number the write produced; 0 when the platform cannot tell.
  std::uint32_t seq = 0;
  // Exclusion markers that could not be attached (the text itself was written).
  std::vector<std::string> failedMarkers;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The current text; empty when the clipboard holds none.
  [[nodiscard]] virtual std::expected<std::string, util::Error> readText() = 0;
  // Replaces the whole content with one text; an empty text empties the clipboard.
  [[nodiscard]] virtual std::expected<void, util::Error> writeText(std::string_view text) = 0;
  // Like writeText, with the exclusion markers attached.
  [[nodiscard]] virtual std::expected<SecretWriteReport, util::Error> writeTextSecret(
      std::string_view text) = 0;
  // Changes with every write by anyone; 0 when unknown.
  [[nodiscard]] virtual std::uint32_t sequenceNumber() = 0;
};

class MemoryClipboard final : public Clipboard {
 public:
  std::expected<std::string, util::Error> readText() override;
  std::expected<void, util::Error> writeText(std::string_view text) override;
  std::expected<SecretWriteReport, util::Error> writeTextSecret(std::string_view text) override;
  std::uint32_t sequenceNumber() override;

  // Another program replacing the content.
  void externalWrite(std::string_view text);
  // The markers the current content carries (target -> value).
  [[nodiscard]] std::optional<std::string> marker(std::string_view target) const;
  // Makes the next write or read fail with `e`, as a busy or broken clipboard would.
  void failNext(util::Error e);

 private:
  std::optional<util::Error> takeFailure();
  void replace(std::string_view text, bool secret);

  mutable std::mutex mu_;
  util::SecretBytes text_;
  bool secret_ = false;
  std::uint32_t seq_ = 0;
  std::optional<util::Error> fail_;
};

class SystemClipboard final : public Clipboard {
 public:
  SystemClipboard();
  ~SystemClipboard() override;

  std::expected<std::string, util::Error> readText() override;
  std::expected<void, util::Error> writeText(std::string_view text) override;
  std::expected<SecretWriteReport, util::Error> writeTextSecret(std::string_view text) override;
  std::uint32_t sequenceNumber() override;

  // Switches to the display's clipboard. Fails when none is set (no native shell, or a build
  // without GTK) or GTK has no display open; the in-process clipboard stays in use then.
  [[nodiscard]] std::expected<void, util::Error> useDisplay();
  [[nodiscard]] bool onDisplay() const { return active_.load() != &memory_; }

 private:
  MemoryClipboard memory_;
  std::mutex switchMu_;  // one switch at a time
  std::unique_ptr<Clipboard> display_;
  std::atomic<Clipboard*> active_;
};

// The display's clipboard is GTK's, which lives in the native module (platform/native_module.hpp)
// and is set here when the native shell opens the display: browser mode never loads GTK.
using DisplayClipboardFactory = std::expected<std::unique_ptr<Clipboard>, util::Error> (*)();
void setDisplayClipboard(DisplayClipboardFactory make);
// Whether a display clipboard has been set.
[[nodiscard]] bool displayClipboardAvailable();
// The display's clipboard on its own; see SystemClipboard::useDisplay. Fails with "clipboard: no
// display is open" until one is set.
[[nodiscard]] std::expected<std::unique_ptr<Clipboard>, util::Error> newDisplayClipboard();

}  // namespace velmora::platform
