// The AI gateway's provider records and its bearer token, kept in the vault as internal records of
// kind 7 sealed under the gateway key (HKDF-SHA-256 of the master key, salt = record id, info
// "tessary|gateway"):
//
//   provider: Title "gateway/provider/<name>", Fields in this order, labels empty:
//             api_key (password, sensitive) | base_url (url) | model | enabled "1"/"0" |
//             priority (number, decimal) | adapter | auth_style (only when not empty)
//   token:    Title "gateway/token", one field "value" (password, sensitive)
//
// Which adapters, addresses and styles exist is the gateway's business; the vault stores the
// texts it is given. The vault operations are methods of `Vault` (vault.hpp). Ownership: a
// provider owns its API key (`SecretBytes` wipes it); the conversions copy it. Thread safety:
// plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/item.hpp"

namespace velmora::core {

inline constexpr std::string_view gatewayProviderTitlePrefix = "gateway/provider/";
inline constexpr std::string_view gatewayTokenTitle = "gateway/token";

struct GatewayProvider {
  std::string Name;  // the key the provider is stored and found under; never empty
  std::string Adapter;
  std::string BaseURL;
  std::string Model;
  bool Enabled = false;
  std::int64_t Priority = 0;  // lower comes first
  std::string AuthStyle;      // empty: the adapter's default
  SecretBytes APIKey;

  [[nodiscard]] GatewayProvider clone() const {
    return {Name, Adapter, BaseURL, Model, Enabled, Priority, AuthStyle, APIKey.clone()};
  }
};

// A provider record at revision 1 with a zero id (the vault assigns both). Format error "gateway
// provider: empty name".
[[nodiscard]] Result<Item> gatewayProviderToItem(const GatewayProvider& p);
// Format errors "gateway item: ..." for a record that is not a well-formed provider record.
[[nodiscard]] Result<GatewayProvider> itemToGatewayProvider(const Item& rec);
// Format error "gateway token: empty token".
[[nodiscard]] Result<Item> gatewayTokenToItem(ByteView token);
// Format errors "gateway token item: ..."; the result is a copy of the token.
[[nodiscard]] Result<SecretBytes> itemToGatewayToken(const Item& rec);

}  // namespace velmora::core
