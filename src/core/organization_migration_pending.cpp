// Stand-in for the records' organisation migration until the record store defines the pass: with
// no record semantics yet there is nothing to migrate. The record store replaces this file.
#include "core/vault.hpp"

namespace velmora::core {

Result<std::size_t> Vault::migrateOrganizationLocked(ByteView /*key*/) {
  orgMigrated = true;
  return std::size_t{0};
}

}  // namespace velmora::core
