// The executor's refusals: fixed values compared by identity (through wrapping too), each with
// the reason code `action::Reason` gives for it.
#pragma once

#include "util/error.hpp"

namespace velmora::action::detail {

[[nodiscard]] const util::Error& errBadRecordID();
[[nodiscard]] const util::Error& errNoRecord();
[[nodiscard]] const util::Error& errNoDestination();
[[nodiscard]] const util::Error& errBadDestination();
[[nodiscard]] const util::Error& errNoSecretField();
[[nodiscard]] const util::Error& errNotSecret();
[[nodiscard]] const util::Error& errValueInIntent();
[[nodiscard]] const util::Error& errMethod();
[[nodiscard]] const util::Error& errPath();
[[nodiscard]] const util::Error& errTooLarge();
[[nodiscard]] const util::Error& errKnownBad();
[[nodiscard]] const util::Error& errNotReached();
// errNotReached wrapping ErrRedirectRefused: both are found in it, and its text joins theirs.
[[nodiscard]] util::Error redirectNotReached();

}  // namespace velmora::action::detail
