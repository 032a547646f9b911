// The decrypted form of a vault record: `Item` with its ordered `Field` list, the enumerations that
// classify records and fields, their names and parsers, and the field templates new records start
// from. The byte form is item_codec.hpp; sealing and storing is the vault's record store.
//
// Values are byte strings so that secrets can be zeroed: a `Field` wipes its value when it is
// destroyed or assigned over, and every holder of an `Item` owns its own copy. Thread safety: plain
// values; the free functions are pure.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/primitives.hpp"

namespace velmora::core {

// Record kinds. The numbers are stored in every record and never change; values outside the
// table pass through the codec unchanged.
enum ItemKind : std::uint32_t {
  ItemKindLogin = 0,
  ItemKindIdentity = 1,
  ItemKindCard = 2,
  ItemKindPhone = 3,
  ItemKindNote = 4,
  ItemKindTotp = 5,
  ItemKindToken = 6,    // internal: a redaction token mapping
  ItemKindGateway = 7,  // internal: a gateway provider or the gateway token
  ItemKindMemoryFact = 8,
  ItemKindMemoryProfile = 9,
  ItemKindMemoryContext = 10,
  ItemKindMemoryFeature = 11,
  ItemKindApiAccess = 12,
  ItemKindMemoryFailed = 13,
};

enum FieldType : std::uint32_t {
  FieldTypeText = 0,
  FieldTypePassword = 1,
  FieldTypeNumber = 2,
  FieldTypeTel = 3,
  FieldTypeEmail = 4,
  FieldTypeUrl = 5,
  FieldTypeDate = 6,
  FieldTypeSelect = 7,
  FieldTypeCardNumber = 8,
  FieldTypeTotp = 9,
};

// What a redaction token stands for. 0 is never stored.
enum TokenType : std::uint32_t {
  TokenTypeUnknown = 0,
  TokenTypeAWSKey = 1,
  TokenTypeAWSSecret = 2,
  TokenTypePrivateKey = 3,
  TokenTypeDBURL = 4,
  TokenTypePassword = 5,
  TokenTypeGitHubPat = 6,
  TokenTypeSlackToken = 7,
  TokenTypeGoogleAPI = 8,
  TokenTypeOpenAIKey = 9,
  TokenTypeAnthropicKey = 10,
  TokenTypeEmail = 11,
  TokenTypePhone = 12,
  TokenTypeCard = 13,
  TokenTypeIBAN = 14,
  TokenTypeINN = 15,
  TokenTypeSNILS = 16,
  TokenTypeInternalHost = 17,
  TokenTypeCustom = 18,
};

enum MemoryType : std::uint32_t {
  MemoryTypeUnknown = 0,
  MemoryTypeFact = 1,
  MemoryTypeProfile = 2,
  MemoryTypeContext = 3,
  MemoryTypeFeature = 4,
  MemoryTypeFailed = 5,
};

// Names as the front end and the record texts use them; "unknown" outside the tables.
[[nodiscard]] std::string_view String(ItemKind k) noexcept;
[[nodiscard]] std::string_view String(FieldType t) noexcept;
[[nodiscard]] std::string_view String(TokenType t) noexcept;
[[nodiscard]] std::string_view String(MemoryType t) noexcept;

// Unicode lower case, no trimming; only the names of 1 to 18 ("unknown" is refused).
[[nodiscard]] std::optional<TokenType> TokenTypeFromString(std::string_view s);
// White space trimmed, Unicode lower case; "fact", "profile", "context", "feature", "failed".
[[nodiscard]] std::optional<MemoryType> MemoryTypeFromString(std::string_view s);

struct Field {
  std::string Key;
  std::string Label;
  FieldType Type = FieldTypeText;
  Bytes Value;
  bool Sensitive = false;

  Field() = default;
  Field(std::string key, std::string label, FieldType type, Bytes value, bool sensitive)
      : Key(std::move(key)),
        Label(std::move(label)),
        Type(type),
        Value(std::move(value)),
        Sensitive(sensitive) {}
  Field(const Field&) = default;
  Field(Field&&) noexcept = default;
  Field& operator=(const Field& o) {
    if (this != &o) {
      util::wipe(Value);
      Key = o.Key;
      Label = o.Label;
      Type = o.Type;
      Value = o.Value;
      Sensitive = o.Sensitive;
    }
    return *this;
  }
  Field& operator=(Field&& o) noexcept {
    if (this != &o) {
      util::wipe(Value);
      Key = std::move(o.Key);
      Label = std::move(o.Label);
      Type = o.Type;
      Value = std::move(o.Value);
      Sensitive = o.Sensitive;
    }
    return *this;
  }
  ~Field() { util::wipe(Value); }

  // The printable form: "[REDACTED]" for a sensitive field, else the value as text. Every
  // diagnostic print of a field goes through here so a secret cannot reach a log that way.
  [[nodiscard]] std::string String() const;

  bool operator==(const Field&) const = default;
};

struct Item {
  core::ID ID{};
  std::uint64_t Rev = 0;
  ItemKind Kind = ItemKindLogin;
  std::string Title;
  bool Favorite = false;
  std::string Category;
  std::string Tags;  // normal form: "a,b" (see mergeTags)
  std::vector<Field> Fields;

  bool operator==(const Item&) const = default;
};

// Diagnostic forms (also what test failures print): every field value through Field::String.
std::ostream& operator<<(std::ostream& os, const Field& f);
std::ostream& operator<<(std::ostream& os, const Item& it);

// Kinds 6 and 7: service records of the gateway, hidden from and protected against the ordinary
// record operations.
[[nodiscard]] constexpr bool isInternalKind(ItemKind k) noexcept {
  return k == ItemKindToken || k == ItemKindGateway;
}

// A record at revision 1, not a favourite, without category and tags.
[[nodiscard]] Item NewItem(const core::ID& id, ItemKind kind, std::string title,
                           std::vector<Field> fields);

// A fresh copy of the template a new record of `kind` starts from (empty for kinds without one).
[[nodiscard]] std::vector<Field> DefaultFields(ItemKind kind);

}  // namespace velmora::core
