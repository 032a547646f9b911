/*
 * Frames messages on a byte stream as a four-byte little-endian length followed by that many
 * bytes. readBox fetches the header with readN, has boxLength hold it against the caller's limit,
 * and only then lets readGrowing fetch the body, so an oversized length is refused before any body
 * memory is reserved.
 */
#include "transport/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transport {

Status readN(net::Conn& c, std::span<std::uint8_t> out, std::optional<TimePoint> deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = c.read(out.subspan(got), deadline);
    if (!n) {
      // A stream that ends before the first byte stays a plain EOF; one that ends after, say, 3 of
      // 4 bytes becomes an unexpected EOF.
      if (got > 0 && n.error().is(net::errEOF())) return std::unexpected(net::errUnexpectedEOF());
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

Status readGrowing(net::Conn& c, Bytes& out, std::size_t n, std::optional<TimePoint> deadline) {
  if (out.size() >= n) return readN(c, std::span(out).first(n), deadline);
  // Room for one whole chunk frame up front, so a full-size message is read without a copy; past
  // that the buffer grows by at most a step beyond what has arrived.
  out.reserve(std::min(n, boxStep + 4096));
  std::size_t have = 0;
  while (have < n) {
    const std::size_t step = std::min(n - have, boxStep);
    if (out.size() < have + step) out.resize(have + step);
    if (auto r = readN(c, std::span(out).subspan(have, step), deadline); !r) {
      // readN sees only its own step and reports plain EOF if that step got nothing, but earlier
      // steps did deliver, so the stream still ended mid-message.
      if (have > 0 && r.error().is(net::errEOF())) return std::unexpected(net::errUnexpectedEOF());
      return r;
    }
    have += step;
  }
  return {};
}

Status writeBox(net::Conn& c, ByteView box) {
  const auto n = static_cast<std::uint32_t>(box.size());
  // Low byte first, as boxLength expects: a box of 300 bytes (0x12C) gets the header 2C 01 00 00.
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 24)};
  if (auto w = c.write(len); !w) return w;
  return c.write(box);
}

Result<std::uint32_t> boxLength(ByteView h, std::uint32_t limit) {
  const std::uint32_t n = std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) |
                          (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 24);
  if (n > limit) return std::unexpected(Error(util::sprintf("transport: box too large: %u", n)));
  return n;
}

Result<Bytes> readBox(net::Conn& c, std::uint32_t limit) {
  std::array<std::uint8_t, 4> h{};
  if (auto r = readN(c, h); !r) return std::unexpected(r.error());
  auto n = boxLength(h, limit);
  if (!n) return std::unexpected(n.error());
  Bytes body;
  if (auto r = readGrowing(c, body, *n); !r) return std::unexpected(r.error());
  return body;
}

}  // namespace velmora::transport
