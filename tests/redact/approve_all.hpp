#pragma once
// What the redaction tests share: bytes as text, and an approver that says yes (or what a test
// sets) and keeps every snippet it was shown.

#include <optional>
#include <string>
#include <vector>

#include "redact/redact.hpp"

namespace velmora::redact {

inline std::string str(const Bytes& b) {
  return std::string(util::asChars(b));
}

class approveAll final : public Approver {
 public:
  bool answer = true;
  std::optional<util::Error> err;
  std::vector<std::string> snippets;
  std::expected<bool, util::Error> Approve(const util::Context&, const TokenMapping&,
                                           ByteView snippet) override {
    snippets.emplace_back(util::asChars(snippet));
    if (err) return std::unexpected(*err);
    return answer;
  }
};

}  // namespace velmora::redact
