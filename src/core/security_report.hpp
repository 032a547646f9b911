// The security report: a 0..100 score and a checklist of records with weak passwords, reused
// passwords and logins without a TOTP code, computed from the decrypted records under the vault's
// read lock (`Vault::SecurityReport`). The report carries no password: reuse is found through
// SHA-256 digests that live only for the call. The helpers here are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/item.hpp"

namespace velmora::core {

enum PasswordStrength : std::int64_t {
  StrengthWeak = 0,
  StrengthMid = 1,
  StrengthStrong = 2,
};

using SecurityIssueKind = std::string;
inline constexpr std::string_view SecurityIssueWeak = "weak";
inline constexpr std::string_view SecurityIssueReused = "reused";
inline constexpr std::string_view SecurityIssueNoTotp = "no_totp";

struct SecurityIssue {
  core::ID ID{};
  ItemKind Kind = ItemKindLogin;
  std::string Title;
  SecurityIssueKind Issue;
  bool operator==(const SecurityIssue&) const = default;
};

struct SecurityReport {
  std::int64_t Total = 0;
  std::int64_t Weak = 0;
  std::int64_t Reused = 0;
  std::int64_t NoTotp = 0;
  std::int64_t Score = 0;
  std::vector<SecurityIssue> Items;  // at most one per counted record, in file order
  bool operator==(const SecurityReport&) const = default;
};

// Entropy estimate from length and character classes: < 40 bits weak, >= 60 strong.
[[nodiscard]] PasswordStrength passwordStrength(ByteView password);
// Type password always; type text by key ("pass") or label ("password", "парол", "密码").
[[nodiscard]] bool isPasswordField(const Field& f);
[[nodiscard]] bool isTotpField(const Field& f);

// Builds a report from the counted records, fed in file order. The vault feeds it every record
// that opens under the item key and is not internal; single-use.
class securityTally {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  // One counted record's share of the report: what `add` needs, without the password values. Its
  // digests are wiped when it is dropped.
  struct Counted {
    core::ID ID;
    ItemKind Kind;
    std::string Title;
    bool weak;
    bool noTotp;
    std::vector<Digest> digests;

    Counted(core::ID id, ItemKind kind, std::string title, bool w, bool n, std::vector<Digest> d)
        : ID(id), Kind(kind), Title(std::move(title)), weak(w), noTotp(n), digests(std::move(d)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() {
      for (Digest& d : digests) util::wipe(d);
    }
  };

  securityTally() = default;
  securityTally(const securityTally&) = delete;
  securityTally& operator=(const securityTally&) = delete;

  // Measures one record; pure, so records may be measured on any thread and added in order.
  [[nodiscard]] static Counted count(const Item& item);
  void add(Counted c);
  void add(const Item& item);
  [[nodiscard]] core::SecurityReport finish();

 private:
  std::vector<Counted> records_;
};

}  // namespace velmora::core
