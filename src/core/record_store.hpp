// Types and key helpers of the record store, the record half of `Vault` (its operations are
// declared in vault.hpp and defined in record_store.cpp, security_report.cpp and memory.cpp).
//
//   record blob = nonce (12) | AES-256-GCM(item record) | tag (16)
//   key         = HKDF-SHA-256(master key, salt = record id, info = label)
//   AD          = record id | revision (u64 big-endian)
//
// The label tells an ordinary record ("tessary|item") from the gateway's token mappings and
// providers; nothing in a stored entry marks an internal record except the key that opens it and
// the kind inside. Pure helpers; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/item.hpp"
#include "core/item_codec.hpp"
#include "core/memory.hpp"
#include "core/security_report.hpp"

namespace velmora::core {

// One line of the record list.
struct ItemMeta {
  core::ID ID{};
  std::uint64_t Rev = 0;
  bool operator==(const ItemMeta&) const = default;
};

// The per-record key under `info` (infoItemKey, infoTokenKey or infoGateway).
[[nodiscard]] Result<SecretBytes> itemKeyInfo(ByteView masterKey, const ID& id,
                                              std::string_view info);
// The item key of an ordinary record.
[[nodiscard]] Result<SecretBytes> itemKey(ByteView masterKey, const ID& id);

}  // namespace velmora::core
