/*
 * Seals one item record under a channel key and opens it again; both directions bind the share id
 * and revision as associated data, so an envelope opened with another id or revision fails
 * authentication.
 */
#include "core/share_envelope.hpp"

#include "core/item_codec.hpp"
#include "core/primitives.hpp"

namespace velmora::core {

Result<Bytes> ShareSeal(const Item& item, const ID& shareID, std::uint64_t rev,
                        ByteView channelKey) {
  // The thread's cipher context would keep the share key past the call.
  const ThreadCryptoScrub scrub;
  const SecretBytes plain = encodeItem(item);
  return sealBox(channelKey, canon(shareID, rev), plain);
}

Result<Item> ShareOpen(const ID& shareID, std::uint64_t rev, ByteView channelKey,
                       ByteView envelope) {
  const ThreadCryptoScrub scrub;
  // An envelope of exactly 12 bytes passes this test and goes on to openBox.
  if (envelope.size() < NonceLen)
    return std::unexpected(errFormat("share: the envelope is shorter than the nonce"));
  auto plain = openBox(channelKey, canon(shareID, rev), envelope);
  if (!plain) return std::unexpected(plain.error());
  return decodeItem(*plain);
}

}  // namespace velmora::core
