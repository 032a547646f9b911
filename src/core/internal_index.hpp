// Where the gateway's internal records sit in the vault file: for every entry, in file order,
// whether it is a token record (kind 6 under the token key) or a gateway record (kind 7 under
// the gateway key) and its title, plus the positions of each title. A request looks up a
// provider by name and a token by short hash; with this it opens only the entries that carry the
// title instead of every record, and a title that is not here is known to be absent at once.
//
// Internal to the vault core. The vault keeps it in step with `file.Items` on every change while
// unlocked and drops it at Lock; it holds titles (short hashes and provider names, which are not
// secret), never a field value or a key. Not thread-safe: the vault guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/vault_file.hpp"

namespace velmora::core {

class InternalIndex {
 public:
  enum class Kind : std::uint8_t { Other, Token, Gateway };
  struct Class {
    Kind kind = Kind::Other;
    std::string title;  // empty for Kind::Other
  };

  [[nodiscard]] bool built() const { return built_; }
  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  // Whether the slots still describe exactly these entries (count, ids, revisions, blob sizes).
  [[nodiscard]] bool matches(const std::vector<EncryptedItem>& items) const;
  // Whether slot `i` still describes this entry.
  [[nodiscard]] bool matches(std::size_t i, const EncryptedItem& e) const;

  // One class per entry, in file order.
  void assign(const std::vector<EncryptedItem>& items, std::vector<Class> classes);
  void append(const EncryptedItem& e, Class c);
  void replace(std::size_t i, const EncryptedItem& e, Class c);
  // Drops the slots whose `keep` is false, as the entries were.
  void keepOnly(const std::vector<bool>& keep);
  void clear();

  // Positions of the entries of `kind` titled `title`, in file order.
  [[nodiscard]] const std::vector<std::size_t>& find(Kind kind, std::string_view title) const;
  // Positions of every entry of `kind` whose title starts with `prefix`, in file order.
  [[nodiscard]] std::vector<std::size_t> all(Kind kind, std::string_view prefix = {}) const;

 private:
  struct Slot {
    ID id{};
    std::uint64_t rev = 0;
    std::size_t blobSize = 0;
    Class cls;
  };
  using Positions = std::unordered_map<std::string, std::vector<std::size_t>>;
  [[nodiscard]] Positions& titles(Kind kind) { return kind == Kind::Token ? tokens_ : gateway_; }
  [[nodiscard]] const Positions& titles(Kind kind) const {
    return kind == Kind::Token ? tokens_ : gateway_;
  }
  void unlist(std::size_t i);
  void rebuildTitles();

  bool built_ = false;
  std::vector<Slot> slots_;
  Positions tokens_;
  Positions gateway_;
};

}  // namespace velmora::core
