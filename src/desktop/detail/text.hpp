// Small text helpers shared by the desktop feature files. Internal to the package.
#pragma once

#include <string_view>

namespace velmora::desktop::detail {

// Strips leading and trailing white space as Go's bytes.TrimSpace does: ASCII white space plus the
// Unicode White_Space characters in their UTF-8 form, so a pasted secret with a no-break space or
// an ideographic space around it reads the same as a clean one.
[[nodiscard]] std::string_view trimSpace(std::string_view s) noexcept;

}  // namespace velmora::desktop::detail
