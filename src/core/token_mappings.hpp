// Token mappings: the pairs of placeholder token and sensitive value that the AI gateway keeps in
// the vault so it can restore a value later, also after a restart.
//
// Each mapping is stored as a token record, an internal record of kind 6 sealed under the token
// key (HKDF-SHA-256 of the master key, salt = record id, info "tessary|token"):
//
//   ID = the mapping's id, Rev 1, Kind 6, Title = short hash,
//   Fields = ["type" (text): the token type's name, "plaintext" (password, sensitive): the value]
//
// The short hash is opaque here. The vault operations are methods of `Vault` (vault.hpp).
// Ownership: a mapping owns its plaintext (`SecretBytes` wipes it); the conversions copy it.
// Thread safety: plain values and pure functions.
#pragma once

#include <string>

#include "core/item.hpp"

namespace velmora::core {

struct TokenMapping {
  core::ID ID{};  // becomes the record id; never all zero
  TokenType Type = TokenTypeUnknown;
  std::string SHORTHash;
  SecretBytes Plaintext;

  [[nodiscard]] TokenMapping clone() const { return {ID, Type, SHORTHash, Plaintext.clone()}; }
};

// Format errors: "token mapping: empty SHORTHash", "token mapping: invalid type %d".
[[nodiscard]] Result<Item> tokenMappingToItem(const TokenMapping& m);
// Format errors "token item: ..." for a record that is not a well-formed token record.
[[nodiscard]] Result<TokenMapping> tokenItemToMapping(const Item& rec);

}  // namespace velmora::core
