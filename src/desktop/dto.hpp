// The front end's shapes of records: DTOs with snake_case JSON members, kind and field-type names,
// hexadecimal ids, the 60 KiB record limit, and text forms that print "[REDACTED]" in place of
// sensitive values so a log line or a test failure never carries one.
// Thread safety: plain values and pure functions. Field values are wiped with their DTO.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/item.hpp"
#include "core/item_codec.hpp"
#include "core/security_report.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace velmora::desktop {

inline constexpr std::size_t maxItemPlaintext = 61440;  // 60 KiB
// What every text form prints in place of a hidden value.
inline constexpr std::string_view redactedText = "[REDACTED]";

struct FieldDto {
  std::string Key;
  std::string Label;
  std::string FieldType;
  std::string Value;
  bool Sensitive = false;

  FieldDto() = default;
  FieldDto(std::string key, std::string label, std::string type, std::string value, bool sens)
      : Key(std::move(key)),
        Label(std::move(label)),
        FieldType(std::move(type)),
        Value(std::move(value)),
        Sensitive(sens) {}
  FieldDto(const FieldDto&) = default;
  // A plain move would leave a short value (a PIN, a short password) in the moved-from object.
  FieldDto(FieldDto&& o) noexcept
      : Key(std::move(o.Key)),
        Label(std::move(o.Label)),
        FieldType(std::move(o.FieldType)),
        Sensitive(o.Sensitive) {
    util::moveWiping(Value, o.Value);
  }
  FieldDto& operator=(const FieldDto& o) {
    if (this != &o) {
      Key = o.Key;
      Label = o.Label;
      FieldType = o.FieldType;
      util::wipe(Value);
      Value = o.Value;
      Sensitive = o.Sensitive;
    }
    return *this;
  }
  FieldDto& operator=(FieldDto&& o) noexcept {
    Key = std::move(o.Key);
    Label = std::move(o.Label);
    FieldType = std::move(o.FieldType);
    util::moveWiping(Value, o.Value);
    Sensitive = o.Sensitive;
    return *this;
  }
  ~FieldDto() { util::wipe(Value); }

  [[nodiscard]] std::string String() const;
  [[nodiscard]] util::Json toJson() const;
  // The same members straight into a writer (record lists on the bridge).
  void writeJson(util::JsonWriter& w) const;
  // Members missing from the object keep their zero value, as the bridge's decoder does.
  [[nodiscard]] static std::expected<FieldDto, util::Error> fromJson(const util::Json& j);
};

struct ItemDto {
  std::string ID;
  std::uint64_t Rev = 0;
  std::string Kind;
  std::string Title;
  bool Favorite = false;
  std::string Category;
  std::string Tags;
  std::vector<FieldDto> Fields;

  [[nodiscard]] std::string String() const;
  [[nodiscard]] util::Json toJson() const;
  void writeJson(util::JsonWriter& w) const;
};

struct MemoryDto {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string Content;
  MemoryDto() = default;
  MemoryDto(const MemoryDto&) = default;
  MemoryDto(MemoryDto&&) = default;
  MemoryDto& operator=(const MemoryDto&) = default;
  MemoryDto& operator=(MemoryDto&&) = default;
  ~MemoryDto() { util::wipe(Content); }

  [[nodiscard]] std::string String() const;
  [[nodiscard]] util::Json toJson() const;
  void writeJson(util::JsonWriter& w) const;
};

struct SecurityIssueDto {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Issue;
  [[nodiscard]] util::Json toJson() const;
};

struct SecurityScoreDto {
  std::int64_t Total = 0;
  std::int64_t Weak = 0;
  std::int64_t Reused = 0;
  std::int64_t NoTotp = 0;
  std::int64_t Score = 0;
  std::vector<SecurityIssueDto> Items;  // JSON null when empty
  [[nodiscard]] util::Json toJson() const;
};

// Names on output; "unknown" outside the tables. Field type 8 is "card_number" here.
[[nodiscard]] std::string_view kindName(core::ItemKind k) noexcept;
[[nodiscard]] std::string_view fieldTypeName(core::FieldType t) noexcept;
// Exact, case-sensitive; the internal kinds 6 and 7 are refused. "unknown record type: %s".
[[nodiscard]] std::expected<core::ItemKind, util::Error> parseKind(std::string_view name);
// "unknown field type: %s".
[[nodiscard]] std::expected<core::FieldType, util::Error> parseFieldType(std::string_view name);
// "invalid id: %v" / "invalid id: expected 16 bytes (32 hex characters), got %d".
[[nodiscard]] std::expected<core::ID, util::Error> hexToID(std::string_view text);
[[nodiscard]] std::string idHex(const core::ID& id);

// A record as ItemDto::writeJson writes coreItemToDto of it, written from a view of the opened
// record without making the DTO.
void writeItemJson(util::JsonWriter& w, const core::ItemView& v);

// Title plus every field's key, label and value, in bytes.
[[nodiscard]] std::size_t itemPlaintextLen(std::string_view title,
                                           const std::vector<FieldDto>& fields);
[[nodiscard]] std::size_t itemPlaintextLen(std::string_view title,
                                           const std::vector<core::Field>& fields);
// "the record is too large (limit 60 KiB)" above the limit.
[[nodiscard]] std::expected<void, util::Error> checkItemSize(std::size_t len);

[[nodiscard]] std::expected<core::Field, util::Error> dtoToCoreField(const FieldDto& f);
[[nodiscard]] std::expected<std::vector<core::Field>, util::Error> dtoFieldsToCore(
    const std::vector<FieldDto>& fields);
[[nodiscard]] ItemDto coreItemToDto(const core::Item& it);
[[nodiscard]] std::vector<FieldDto> coreFieldsToDto(const std::vector<core::Field>& fields);
[[nodiscard]] SecurityScoreDto coreReportToDto(const core::SecurityReport& r);
[[nodiscard]] std::optional<MemoryDto> coreItemToMemoryDto(const core::Item& it);

}  // namespace velmora::desktop
