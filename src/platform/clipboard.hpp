// The system clipboard as the desktop features see it: plain text in and out, a secret write that
// asks clipboard managers to keep the text out of their history, and a sequence number that
// changes with every write by anyone, so a later clearing can tell whether the text it wrote is
// still there.
//
// `MemoryClipboard` is the in-process clipboard used without a display and by tests; it also plays
// "another program" through `externalWrite`. Thread safety: every implementation is safe to call
// from any thread. Ownership: implementations keep their own copy of the text and wipe it when it
// is replaced.
#pragma once

#include <cstdint>
#include <expected>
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

}  // namespace velmora::platform
