// The share envelope: one decrypted record sealed under a random channel key for a one-shot share
// link.
//
//   envelope = nonce (12) | AES-256-GCM(channel key, nonce, AD = share id (16) | rev u64 BE,
//                                       item record) | tag (16)
//
// The share-link feature picks the share id and revision (they need not be the record's own) and
// passes the same two values to open it; the channel key comes from `NewChannelKey`
// (session.hpp). No vault is involved. Thread safety: pure apart from the random source.
// Ownership: the caller owns the key and the opened record (its fields wipe themselves).
#pragma once

#include "core/item.hpp"

namespace velmora::core {

// The plaintext record is wiped whatever happens.
[[nodiscard]] Result<Bytes> ShareSeal(const Item& item, const ID& shareID, std::uint64_t rev,
                                      ByteView channelKey);
// Format "share: the envelope is shorter than the nonce" under 12 bytes; otherwise the AEAD's
// error unchanged, or the record decoder's.
[[nodiscard]] Result<Item> ShareOpen(const ID& shareID, std::uint64_t rev, ByteView channelKey,
                                     ByteView envelope);

}  // namespace velmora::core
