// Revoking a link: the envelope's record is deleted with the share vault's own token.
#include "http/http.hpp"
#include "share/share.hpp"
#include "util/strfmt.hpp"

namespace velmora::share {

Status revokeShare(const ShareRecord& row, const sync::Transport& t, const sync::LogFn& log) {
  if (auto c = sync::checkServerScheme(row.server); !c) return std::unexpected(c.error());
  // The token goes into a header; one that could end the line is never sent.
  if (auto c = checkShareToken(row.token); !c) return std::unexpected(c.error());
  std::string base = row.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // No revision and no body: the envelope goes whatever the server holds under its id.
  http::Request req{"DELETE",
                    base + "/v1/vaults/" + row.share_vault_id + "/items/" + row.item_id,
                    {{"Authorization", "Bearer " + row.token}},
                    std::nullopt};
  http::Options o;
  o.timeout = t.timeout;
  o.maxBody = maxShareBlobBytes;  // the answer is read up to this and dropped
  auto client = t.client ? t.client : std::make_shared<http::Client>(t.clientConfig);
  auto r = client->send(req, t.ctx, o);
  util::wipe(req.headers.front().second);
  if (!r) {
    auto e = util::Error::wrapText("failed to reach the server: " + r.error().text(), r.error());
    if (log) log(e);
    return std::unexpected(e);
  }
  if (r->status == 204 || r->status == 404 || r->status == 410) return {};
  auto e = util::Error(util::sprintf("the server responded with an error (HTTP %ld)", r->status));
  if (log) log(e);
  return std::unexpected(e);
}

}  // namespace velmora::share
