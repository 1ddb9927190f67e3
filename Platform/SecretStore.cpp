/*
 * Maps a secret-store status code to a fixed English sentence through a single switch, without any
 * state.
 */
#include "Platform/SecretStore.hpp"

namespace platform {

std::optional<std::string> secretStatusMessage(SecretStatus status) {
  namespace s = secret_status;
  switch (status) {
    case s::success: return "No error.";
    case s::itemNotFound: return "The specified item could not be found in the keychain.";
    case s::duplicateItem: return "The specified item already exists in the keychain.";
    case s::serviceUnavailable: return "No Secret Service is available on the session bus.";
    case s::collectionLocked: return "The keyring is locked.";
    case s::serviceFailed: return "The Secret Service could not complete the request.";
    case s::folderUnusable: return "The key folder could not be created or is not private.";
    case s::readFailed: return "A key file could not be read.";
    case s::writeFailed: return "A key file could not be written.";
    case s::deleteFailed: return "A key file could not be removed.";
    case s::itemDamaged: return "A stored key item is damaged.";
    case s::invalidAddress: return "The item's service, account or access group is too long.";
    // SecretStatus is a plain integer, not an enum, so a code without a case compiles silently and
    // ends here: -1, for one, gives nullopt. A code added to the header needs its own case above
    // to get a text.
    default: return std::nullopt;
  }
}

}  // namespace platform
