/*
 * Runs the HTTP exchange between a provider adapter and its `ProviderClient`, whole or streamed.
 * For a whole answer, `receiveWhole` goes through `sendWhole`, then turns a bad status or an error
 * envelope into the error the adapter's callback builds. For a stream, `runStream` judges the
 * response head once, then either feeds the pieces to the `StreamReader` or keeps a bounded prefix
 * for the error report. No state outlives a call here: the reader carries the stream's progress,
 * and `StreamRules` supplies the provider's errors.
 */
#include "llm/detail/adapter.hpp"
#include "llm/detail/wire.hpp"
#include "util/bytes.hpp"
#include "util/strfmt.hpp"

namespace velmora::llm::detail {

ir::Error wrapped(std::string_view prefix, const util::Error& cause) {
  return ir::Error(util::Error::wrapText(std::string(prefix) + cause.text(), cause));
}

// An empty result means the request may go out. Validation comes first, so a malformed request
// that also asks for a stream is reported as invalid, not as unsupported.
std::optional<ir::Error> checkWholeRequest(std::string_view provider, const ir::ChatRequest& req,
                                           const util::Error& streamingUnsupported) {
  const std::string send = std::string(provider) + ": send: ";
  if (auto ok = req.Validate(); !ok) return wrapped(send + "invalid IR request: ", ok.error());
  if (req.Stream)
    return ir::Error(util::Error::wrapText(
        send + streamingUnsupported.text() + " (SendStream required)", streamingUnsupported));
  return std::nullopt;
}

http::Request jsonPost(std::string url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::expected<http::Response, ir::Error> sendWhole(const ProviderClient& client,
                                                   const http::Request& req,
                                                   const util::Context& ctx) {
  auto r = client.send(req, ctx);
  if (!r) {
    // The answer outgrew the bound: readable neither by us nor as a transport failure.
    if (r.error().text().starts_with("llm provider: the answer is larger"))
      return std::unexpected(ir::Error(r.error()));
    return std::unexpected(ir::UpstreamTransportError(r.error()));
  }
  return std::move(*r);
}

std::expected<http::Response, ir::Error> receiveWhole(
    const ProviderClient& client, const http::Request& req, const util::Context& ctx,
    const std::function<ir::Error(int status)>& refused) {
  auto answer = sendWhole(client, req, ctx);
  if (!answer) return answer;
  if (!isSuccess(answer->status)) {
    util::wipe(answer->body);
    return std::unexpected(refused(static_cast<int>(answer->status)));
  }
  if (auto code = ir::DetectErrorEnvelope(answer->body))
    return std::unexpected(refused(ir::EnvelopeStatus(*code)));
  return answer;
}

// Lets the caller append a path that starts with "/" without doubling it. A base made only of
// slashes becomes empty.
std::string trimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::expected<void, ir::Error> runStream(const ProviderClient& client, const http::Request& req,
                                         const util::Context& ctx, StreamReader& reader,
                                         const StreamRules& rules) {
  // Stays `Unknown` until `decide` has seen a response head.
  enum class Mode { Unknown, ErrorStatus, NotAStream, Events };
  Mode mode = Mode::Unknown;
  std::string kept;  // the start of an error answer or of a body that is no event stream
  // Byte limit for `kept`; it stays 0 for an event stream, whose pieces go to the reader instead.
  std::size_t keep = 0;
  // The callback can only return a bool, so the reader's error is parked here until the client
  // returns.
  std::optional<ir::Error> failed;
  int status = 0;

  // The status outranks the content type: a 500 sent as an event stream is still an error status.
  // The prefix match accepts parameters such as "; charset=utf-8", and a missing header counts as
  // no stream.
  const auto decide = [&](const http::Response& head) {
    status = static_cast<int>(head.status);
    if (!isSuccess(head.status)) {
      mode = Mode::ErrorStatus;
      keep = rules.keepErrorBody;
    } else if (!header(head.headers, "Content-Type")
                    .value_or("")
                    .starts_with("text/event-stream")) {
      mode = Mode::NotAStream;
      keep = ir::maxEnvelopeBody;
    } else {
      mode = Mode::Events;
    }
  };
  auto r = client.stream(req, ctx, [&](const http::Response& head, std::string_view piece) {
    if (mode == Mode::Unknown) decide(head);
    if (mode != Mode::Events) {
      // Takes only what still fits: with `keep` 10 and 8 bytes kept, a 5-byte piece adds 2 and
      // reading stops. With `keep` 0 the first piece already stops it.
      kept.append(piece.substr(0, keep - std::min(keep, kept.size())));
      return kept.size() < keep;
    }
    if (auto ok = reader.feed(piece); !ok) {
      failed = ok.error();
      return false;
    }
    return !reader.ended();
  });
  // Checked before `r`, because the reader's own error is the cause, whatever the client reports
  // after being stopped.
  if (failed) return std::unexpected(*failed);
  if (!r) {
    if (mode == Mode::Events) {
      reader.wipe();
      // The client's text opens with the method and the URL; the reader's error names the
      // failure alone, as a broken body does.
      const std::string& t = r.error().text();
      // Rebuilt without query or fragment to match the opening of the client's text. If it does
      // not match, the error is passed on unchanged.
      const std::string where =
          req.method + " " + util::quote(req.url.substr(0, req.url.find_first_of("?#"))) + ": ";
      const util::Error cause = t.starts_with(where)
                                    ? util::Error::wrapText(t.substr(where.size()), r.error())
                                    : r.error();
      return std::unexpected(reader.readError(cause));
    }
    if (mode == Mode::Unknown || mode == Mode::NotAStream) {
      if (mode == Mode::Unknown) return std::unexpected(ir::UpstreamTransportError(r.error()));
      // What was read of a non-stream answer did not read without error: no envelope.
      return std::unexpected(rules.notAStream(502));
    }
    // The status is known even though the body broke off, so it is reported with an empty start
    // rather than a partial one.
    return std::unexpected(rules.statusError(status, {}));
  }
  // An empty body never runs the callback, so the head is judged here; a bodiless 500 still
  // becomes a status error.
  if (mode == Mode::Unknown) decide(*r);
  switch (mode) {
    case Mode::ErrorStatus:
      return std::unexpected(rules.statusError(status, kept));
    case Mode::NotAStream: {
      const auto code = ir::DetectErrorEnvelope(kept);
      return std::unexpected(rules.notAStream(code ? ir::EnvelopeStatus(*code) : 502));
    }
    default:
      break;
  }
  // Once the reader has seen its end, `beforeFinish` is not asked; it only judges bodies that stop
  // without one.
  if (reader.ended()) return reader.finish();
  if (rules.beforeFinish) {
    if (auto bad = rules.beforeFinish()) {
      reader.wipe();
      return std::unexpected(*bad);
    }
  }
  return reader.finish();
}

}  // namespace velmora::llm::detail
