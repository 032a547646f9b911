// The token list's verdict on the root token; the rotation that acts on it lives with the App.
#include "sync/sync.hpp"

namespace velmora::sync {

RootCheck confirmRootToken(std::string_view server, std::string_view vaultId,
                           std::string_view token, long additionStatus, const Transport& t) {
  auto list = listTokensRequest(server, vaultId, token, t);
  if (!list) return {};
  if (list->status == 404 || list->status == 405) return {.rooted = additionStatus == 200};
  if (list->status != 200) return {};
  RootCheck out;
  for (const auto& row : list->rows) {
    if (!row.root || row.revokedAt) continue;
    if (row.current)
      out.rooted = true;
    else
      out.foreign = true;
  }
  return out;
}

}  // namespace velmora::sync
