/*
 * Maps the stored numbers of records and fields to names and back, builds new records with their
 * starting fields, and prints records for diagnostics. Each name table is indexed by the stored
 * number, and the parsers search the same tables the String overloads read, so a token or memory
 * name other than "unknown" parses back to its number. Printing an Item prints its fields, and
 * those take their values from Field::String, where sensitive ones are masked. Nothing here keeps
 * state between calls.
 */
#include "core/item.hpp"

#include <array>
#include <ostream>
#include <utility>

#include "core/text.hpp"
#include "util/strfmt.hpp"

namespace velmora::core {
namespace {

// The bound is the table's own size, so a number without an entry cannot read past the end. With
// the 14 kind names, 13 gives "memory-failed" and 14 gives "unknown".
template <std::size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, std::uint32_t v) noexcept {
  return v < N ? names[v] : std::string_view("unknown");
}

// The position is the ItemKind number, so the order must follow the enum: "api-access" is 12 and
// sits between two memory kinds. An array size larger than the list would leave empty names at its
// end.
constexpr std::array<std::string_view, 14> kKindNames{
    "login",          "identity",       "card",       "phone",        "note",
    "totp",           "token",          "gateway",    "memory-fact",  "memory-profile",
    "memory-context", "memory-feature", "api-access", "memory-failed"};

constexpr std::array<std::string_view, 10> kFieldTypeNames{
    "text", "password", "number", "tel", "email", "url", "date", "select", "card-number", "totp"};

constexpr std::array<std::string_view, 19> kTokenTypeNames{
    "unknown",     "aws_key",    "aws_secret", "private_key",   "db_url", "password", "github_pat",
    "slack_token", "google_api", "openai_key", "anthropic_key", "email",  "phone",    "card",
    "iban",        "inn",        "snils",      "internal_host", "custom"};

constexpr std::array<std::string_view, 6> kMemoryTypeNames{"unknown", "fact",    "profile",
                                                           "context", "feature", "failed"};

Field templateField(std::string_view key, FieldType type, bool sensitive = false) {
  return Field(std::string(key), "", type, {}, sensitive);
}

}  // namespace

std::string_view String(ItemKind k) noexcept {
  return nameIn(kKindNames, k);
}
std::string_view String(FieldType t) noexcept {
  return nameIn(kFieldTypeNames, t);
}
std::string_view String(TokenType t) noexcept {
  return nameIn(kTokenTypeNames, t);
}
std::string_view String(MemoryType t) noexcept {
  return nameIn(kMemoryTypeNames, t);
}

// The index of the match is the result: "AWS_Key" is lowered, matches at 1 and returns
// TokenTypeAWSKey, while " email" with its leading space matches nothing.
std::optional<TokenType> TokenTypeFromString(std::string_view s) {
  const std::string lower = lowerText(s);
  for (std::uint32_t v = 1; v < kTokenTypeNames.size(); ++v)
    if (lower == kTokenTypeNames[v]) return static_cast<TokenType>(v);
  return std::nullopt;
}

std::optional<MemoryType> MemoryTypeFromString(std::string_view s) {
  const std::string lower = lowerText(trimSpace(s));
  // Index 0 is left out, so the placeholder name cannot come back as a type. " Profile " is
  // trimmed and lowered, then found at 2.
  for (std::uint32_t v = 1; v < kMemoryTypeNames.size(); ++v)
    if (lower == kMemoryTypeNames[v]) return static_cast<MemoryType>(v);
  return std::nullopt;
}

std::string Field::String() const {
  // Tested before the value is read, so not even a temporary text copy of a secret is made.
  if (Sensitive) return "[REDACTED]";
  return std::string(util::asChars(Value));
}

std::ostream& operator<<(std::ostream& os, const Field& f) {
  return os << "{" << util::quote(f.Key) << " " << util::quote(f.Label) << " " << String(f.Type)
            << " " << util::quote(f.String()) << (f.Sensitive ? " sensitive}" : "}");
}

std::ostream& operator<<(std::ostream& os, const Item& it) {
  // Masking covers field values only; the title, category and tags are printed in full.
  os << "{" << util::hexOf(it.ID) << " rev " << it.Rev << " " << String(it.Kind) << " "
     << util::quote(it.Title) << (it.Favorite ? " favorite" : "") << " category "
     << util::quote(it.Category) << " tags " << util::quote(it.Tags) << " [";
  for (std::size_t i = 0; i < it.Fields.size(); ++i) os << (i ? " " : "") << it.Fields[i];
  return os << "]}";
}

Item NewItem(const core::ID& id, ItemKind kind, std::string title, std::vector<Field> fields) {
  Item it;
  it.ID = id;
  it.Rev = 1;
  it.Kind = kind;
  it.Title = std::move(title);
  it.Fields = std::move(fields);
  return it;
}

// The order listed is the order of the fields in the new record. The sensitive flag set here is
// what later makes Field::String mask the value, so a template field meant for a secret needs it.
std::vector<Field> DefaultFields(ItemKind kind) {
  switch (kind) {
    case ItemKindLogin:
      return {templateField("url", FieldTypeUrl), templateField("username", FieldTypeText),
              templateField("password", FieldTypePassword, true),
              templateField("totp", FieldTypeTotp, true), templateField("notes", FieldTypeText)};
    case ItemKindIdentity:
      return {templateField("firstName", FieldTypeText), templateField("lastName", FieldTypeText),
              templateField("email", FieldTypeEmail),    templateField("phone", FieldTypeTel),
              templateField("address", FieldTypeText),   templateField("city", FieldTypeText),
              templateField("postalCode", FieldTypeText)};
    case ItemKindCard:
      return {templateField("number", FieldTypeCardNumber, true),
              templateField("holder", FieldTypeText), templateField("expiry", FieldTypeText),
              templateField("brand", FieldTypeSelect)};
    case ItemKindPhone:
      return {templateField("number", FieldTypeTel), templateField("notes", FieldTypeText)};
    case ItemKindNote:
      return {templateField("body", FieldTypeText)};
    case ItemKindTotp:
      return {templateField("secret", FieldTypeTotp, true), templateField("notes", FieldTypeText)};
    case ItemKindApiAccess:
      return {templateField("endpoint", FieldTypeUrl),
              templateField("token", FieldTypePassword, true),
              templateField("headers", FieldTypeText), templateField("params", FieldTypeText)};
    // Token, gateway and memory kinds land here, as do numbers outside the enum.
    default:
      return {};
  }
}

}  // namespace velmora::core
