/*
 * Translates records between their core form and the DTOs exchanged with the front end, and
 * renders them as JSON or as readable text. Kinds and field types become names through two tables
 * indexed by their numbers, and the same tables serve the way back. JSON has two routes, a tree
 * from toJson and a stream from writeJson, whose member names have to stay equal. Both carry real
 * values; the String methods are where secrets are replaced. The code keeps no mutable state, and
 * conversions that can fail return an error or an empty optional.
 */
#include "desktop/dto.hpp"

#include <array>

#include "core/memory.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

namespace {

constexpr std::string_view redacted = redactedText;

// The position is the kind's number, so the order must follow core::ItemKind. Positions 6 and 7
// keep their names for output although input refuses them.
constexpr std::array<std::string_view, 14> kindNames = {
    "login",          "identity",       "card",       "phone",         "note",
    "totp",           "token",          "gateway",    "memory-fact",   "memory-profile",
    "memory-context", "memory-feature", "api-access", "memory-failed",
};
// The order in which input names are tried; 6 and 7 are never accepted.
constexpr std::array<core::ItemKind, 12> acceptedKinds = {
    core::ItemKindLogin,         core::ItemKindIdentity,      core::ItemKindCard,
    core::ItemKindPhone,         core::ItemKindNote,          core::ItemKindTotp,
    core::ItemKindMemoryFact,    core::ItemKindMemoryProfile, core::ItemKindMemoryContext,
    core::ItemKindMemoryFeature, core::ItemKindMemoryFailed,  core::ItemKindApiAccess,
};
// The position is the number of the core::FieldType, and parseFieldType casts it straight back, so
// reordering the names would change the meaning of types.
constexpr std::array<std::string_view, 10> fieldTypeNames = {
    "text", "password", "number", "tel", "email", "url", "date", "select", "card_number", "totp",
};

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// Go's json decoding of one string member: absent or null keeps the zero value.
std::expected<void, util::Error> takeString(const util::Json& j, const char* name,
                                            std::string& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return std::unexpected(util::Error(
        util::sprintf("json: cannot unmarshal %s into Go struct field FieldDto.%s of type string",
                      it->type_name(), name)));
  // No conversion is tried: a number or boolean in place of text is an error, not turned into its
  // digits or name.
  out = it->get<std::string>();
  return {};
}

}  // namespace

// A number past the table gives "unknown" instead of reading beyond its end. parseKind does not
// accept that word, so such a kind cannot come back in.
std::string_view kindName(core::ItemKind k) noexcept {
  return k < kindNames.size() ? kindNames[k] : "unknown";
}

std::string_view fieldTypeName(core::FieldType t) noexcept {
  return t < fieldTypeNames.size() ? fieldTypeNames[t] : "unknown";
}

// Searches the accepted kinds rather than the whole name table, so "token" and "gateway" fail
// though they have names. Each accepted kind indexes the table unchecked and must have an entry
// there.
std::expected<core::ItemKind, util::Error> parseKind(std::string_view name) {
  for (core::ItemKind k : acceptedKinds)
    if (kindNames[k] == name) return k;
  return std::unexpected(util::Error("unknown record type: " + std::string(name)));
}

// The match is exact, including case, and its position is the result: "number" is found at 2.
std::expected<core::FieldType, util::Error> parseFieldType(std::string_view name) {
  for (std::size_t t = 0; t < fieldTypeNames.size(); ++t)
    if (fieldTypeNames[t] == name) return static_cast<core::FieldType>(t);
  return std::unexpected(util::Error("unknown field type: " + std::string(name)));
}

// Undoes idHex. Text that is not hex and text of the wrong length fail with different messages; 30
// valid digits decode to 15 bytes and report "got 15".
std::expected<core::ID, util::Error> hexToID(std::string_view text) {
  auto raw = util::hexDecode(text);
  if (!raw) return std::unexpected(util::Error("invalid id: " + raw.error().text()));
  // Must come before the copy, since the id is a fixed-size array and a longer input would run
  // past its end.
  if (raw->size() != core::ID{}.size())
    return std::unexpected(util::Error(
        util::sprintf("invalid id: expected 16 bytes (32 hex characters), got %zu", raw->size())));
  core::ID id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

namespace {

// The members of a field and of a record in the order the front end's types declare them; the
// DTOs and the record views are written through these, so both give the same bytes.
void writeFieldJson(util::JsonWriter& w, std::string_view key, std::string_view label,
                    std::string_view type, std::string_view value, bool sensitive) {
  w.beginObject();
  w.key("key");
  w.string(key);
  w.key("label");
  w.string(label);
  w.key("field_type");
  w.string(type);
  w.key("value");
  w.string(value);
  w.key("sensitive");
  w.boolean(sensitive);
  w.endObject();
}

// The callback runs once, between the start and end of the array, and should write complete field
// objects only. Passing it in lets DTOs and views loop over their own field types while sharing
// the rest of the layout.
template <class WriteFields>
void writeItemObject(util::JsonWriter& w, std::string_view id, std::uint64_t rev,
                     std::string_view kind, std::string_view title, bool favorite,
                     std::string_view category, std::string_view tags, WriteFields writeFields) {
  w.beginObject();
  w.key("id");
  w.string(id);
  w.key("rev");
  w.unsignedInteger(rev);
  w.key("kind");
  w.string(kind);
  w.key("title");
  w.string(title);
  w.key("favorite");
  w.boolean(favorite);
  w.key("category");
  w.string(category);
  w.key("tags");
  w.string(tags);
  w.key("fields");
  w.beginArray();
  writeFields();
  w.endArray();
  w.endObject();
}

}  // namespace

std::string idHex(const core::ID& id) {
  return util::hexEncode(id);
}

// Counts bytes, not characters, of the title and of each field's key, label and value; category,
// tags and type names are left out. The title "Mail" with a field "user", "User", "ann" gives 4 +
// 4 + 4 + 3 = 15.
std::size_t itemPlaintextLen(std::string_view title, const std::vector<FieldDto>& fields) {
  std::size_t n = title.size();
  for (const auto& f : fields) n += f.Key.size() + f.Label.size() + f.Value.size();
  return n;
}

// The same sum over core fields. Change both overloads together, or one record could pass the size
// check in one form and fail it in the other.
std::size_t itemPlaintextLen(std::string_view title, const std::vector<core::Field>& fields) {
  std::size_t n = title.size();
  for (const auto& f : fields) n += f.Key.size() + f.Label.size() + f.Value.size();
  return n;
}

// A length equal to the limit still passes. The message spells the limit out, so it has to change
// along with maxItemPlaintext.
std::expected<void, util::Error> checkItemSize(std::size_t len) {
  if (len > maxItemPlaintext)
    return std::unexpected(util::Error("the record is too large (limit 60 KiB)"));
  return {};
}

// The type name is the only part that can be refused; key, label, value and the sensitive flag go
// over as given.
std::expected<core::Field, util::Error> dtoToCoreField(const FieldDto& f) {
  auto type = parseFieldType(f.FieldType);
  if (!type) return std::unexpected(type.error());
  return core::Field(f.Key, f.Label, *type, util::toBytes(f.Value), f.Sensitive);
}

// All or nothing: the first unknown type ends the conversion and the fields converted so far are
// discarded. On success the order is kept.
std::expected<std::vector<core::Field>, util::Error> dtoFieldsToCore(
    const std::vector<FieldDto>& fields) {
  std::vector<core::Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    auto cf = dtoToCoreField(f);
    if (!cf) return std::unexpected(cf.error());
    out.push_back(std::move(*cf));
  }
  return out;
}

// Values are copied in full, sensitive ones included; the flag travels along but hides nothing
// here. A type without a name becomes "unknown", which dtoToCoreField would refuse on the way
// back.
std::vector<FieldDto> coreFieldsToDto(const std::vector<core::Field>& fields) {
  std::vector<FieldDto> out;
  out.reserve(fields.size());
  for (const auto& f : fields)
    out.emplace_back(f.Key, f.Label, std::string(fieldTypeName(f.Type)),
                     std::string(util::asChars(f.Value)), f.Sensitive);
  return out;
}

ItemDto coreItemToDto(const core::Item& it) {
  ItemDto d;
  d.ID = idHex(it.ID);
  d.Rev = it.Rev;
  d.Kind = kindName(it.Kind);
  d.Title = it.Title;
  d.Favorite = it.Favorite;
  d.Category = it.Category;
  d.Tags = it.Tags;
  d.Fields = coreFieldsToDto(it.Fields);
  return d;
}

SecurityScoreDto coreReportToDto(const core::SecurityReport& r) {
  // These values are matched by position, so the struct must declare its counts in this order;
  // swapping two there would swap the reported numbers without a compile error.
  SecurityScoreDto d{r.Total, r.Weak, r.Reused, r.NoTotp, r.Score, {}};
  for (const auto& i : r.Items)
    d.Items.push_back({idHex(i.ID), std::string(kindName(i.Kind)), i.Title, i.Issue});
  return d;
}

// Empty in two cases: the kind is not a memory kind, or the record yields no content. A caller
// that walks mixed records can use this as its filter.
std::optional<MemoryDto> coreItemToMemoryDto(const core::Item& it) {
  auto type = core::MemoryTypeOf(it.Kind);
  if (!type) return std::nullopt;
  auto content = core::MemoryContent(it);
  if (!content) return std::nullopt;
  MemoryDto d;
  d.ID = idHex(it.ID);
  d.Type = core::String(*type);
  d.Title = it.Title;
  d.Content = std::move(*content);
  return d;
}

std::string FieldDto::String() const {
  // The key "content" is hidden even when the flag is false. The flag itself is printed as it
  // stands, so hidden text next to "sensitive:false" is possible.
  const bool hide = Sensitive || Key == "content";
  return "FieldDto{key:" + util::quote(Key) + " label:" + util::quote(Label) +
         " field_type:" + util::quote(FieldType) +
         " value:" + util::quote(hide ? redacted : std::string_view(Value)) +
         " sensitive:" + boolText(Sensitive) + "}";
}

// Each field is printed by its own String, so its hiding rule holds here too. Fields are parted by
// a single space, and a record without any shows "[]".
std::string ItemDto::String() const {
  std::string fields = "[";
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    if (i > 0) fields += ' ';
    fields += Fields[i].String();
  }
  fields += ']';
  return "ItemDto{id:" + ID + " rev:" + std::to_string(Rev) + " kind:" + util::quote(Kind) +
         " title:" + util::quote(Title) + " favorite:" + boolText(Favorite) +
         " category:" + util::quote(Category) + " tags:" + util::quote(Tags) + " fields:" + fields +
         "}";
}

// The content is replaced unconditionally, as this type has no sensitive flag to consult; the
// title stays readable.
std::string MemoryDto::String() const {
  return "MemoryDto{id:" + ID + " type:" + util::quote(Type) + " title:" + util::quote(Title) +
         " content:" + util::quote(redacted) + "}";
}

// Gives the real value, unlike String, so the result should not be used for printing. fromJson
// reads these same five names.
util::Json FieldDto::toJson() const {
  util::Json j = util::Json::object();
  j["key"] = Key;
  j["label"] = Label;
  j["field_type"] = FieldType;
  j["value"] = Value;
  j["sensitive"] = Sensitive;
  return j;
}

void FieldDto::writeJson(util::JsonWriter& w) const {
  writeFieldJson(w, Key, Label, FieldType, Value, Sensitive);
}

// A null gives a field with its zero values, and members with other names are ignored. The type
// name is just stored here; whether it exists is found out in dtoToCoreField.
std::expected<FieldDto, util::Error> FieldDto::fromJson(const util::Json& j) {
  FieldDto f;
  if (j.is_null()) return f;
  if (!j.is_object())
    return std::unexpected(util::Error(util::sprintf(
        "json: cannot unmarshal %s into Go value of type main.FieldDto", j.type_name())));
  // Pairs each member name with the place it fills, and the first wrong type ends the call. A
  // number under "value" is reported as "FieldDto.value of type string".
  for (auto [name, out] : {std::pair{"key", &f.Key}, std::pair{"label", &f.Label},
                           std::pair{"field_type", &f.FieldType}, std::pair{"value", &f.Value}})
    if (auto r = takeString(j, name, *out); !r) return std::unexpected(r.error());
  // Only a real JSON boolean counts: 1 or "true" is an error. Absent or null leaves the default.
  if (auto it = j.find("sensitive"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean())
      return std::unexpected(util::Error(util::sprintf(
          "json: cannot unmarshal %s into Go struct field FieldDto.sensitive of type bool",
          it->type_name())));
    f.Sensitive = it->get<bool>();
  }
  return f;
}

util::Json ItemDto::toJson() const {
  util::Json j = util::Json::object();
  j["id"] = ID;
  j["rev"] = Rev;
  j["kind"] = Kind;
  j["title"] = Title;
  j["favorite"] = Favorite;
  j["category"] = Category;
  j["tags"] = Tags;
  // Starts as an explicit array so that a record without fields gives [] rather than null.
  util::Json fields = util::Json::array();
  for (const auto& f : Fields) fields.push_back(f.toJson());
  j["fields"] = std::move(fields);
  return j;
}

void ItemDto::writeJson(util::JsonWriter& w) const {
  writeItemObject(w, ID, Rev, Kind, Title, Favorite, Category, Tags, [&] {
    for (const auto& f : Fields) f.writeJson(w);
  });
}

// Streams straight from the view with no ItemDto built in between. The hex id is a temporary
// string that lives until the call returns, long enough for the view passed along.
void writeItemJson(util::JsonWriter& w, const core::ItemView& v) {
  writeItemObject(w, idHex(v.ID), v.Rev, kindName(v.Kind), v.Title, v.Favorite, v.Category, v.Tags,
                  [&] {
                    for (const core::FieldView& f : v.Fields)
                      writeFieldJson(w, f.Key, f.Label, fieldTypeName(f.Type),
                                     util::asChars(f.Value), f.Sensitive);
                  });
}

util::Json MemoryDto::toJson() const {
  util::Json j = util::Json::object();
  j["id"] = ID;
  j["type"] = Type;
  j["title"] = Title;
  j["content"] = Content;
  return j;
}

// Writes the members by hand, so a change to the names has to be made in toJson as well.
void MemoryDto::writeJson(util::JsonWriter& w) const {
  w.beginObject();
  w.key("id");
  w.string(ID);
  w.key("type");
  w.string(Type);
  w.key("title");
  w.string(Title);
  w.key("content");
  w.string(Content);
  w.endObject();
}

util::Json SecurityIssueDto::toJson() const {
  util::Json j = util::Json::object();
  j["id"] = ID;
  j["kind"] = Kind;
  j["title"] = Title;
  j["issue"] = Issue;
  return j;
}

util::Json SecurityScoreDto::toJson() const {
  util::Json j = util::Json::object();
  j["total"] = Total;
  j["weak"] = Weak;
  j["reused"] = Reused;
  j["no_totp"] = NoTotp;
  j["score"] = Score;
  // An empty list goes out as null, as Go encodes a nil slice, so the reader has to accept null
  // here, unlike a record's fields.
  if (Items.empty()) {
    j["items"] = nullptr;
  } else {
    util::Json items = util::Json::array();
    for (const auto& i : Items) items.push_back(i.toJson());
    j["items"] = std::move(items);
  }
  return j;
}

}  // namespace velmora::desktop
