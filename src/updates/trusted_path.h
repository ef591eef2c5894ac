// Which directories and files of an installation may be trusted with what the client and the
// installer do there (remove releases, write links, take the lock): each must resolve to a real
// directory or file of this user or of root that nobody else may write, and every link on the way
// must be this user's or root's. So links of another user in a prefix they may write never lead a
// removal or a write into a place of their choosing.
//
//   auto releases = TM_TRY(trusted_path(prefix / "lib/tolvenmark", TrustedKind::directory));
#pragma once

#include <filesystem>

#include "platform/base/result.h"

namespace tolvenmark::updates {

enum class TrustedKind { directory, file };

// The real path `path` resolves to, when it is of that kind and trusted as above; otherwise why not.
Result<std::filesystem::path> trusted_path(const std::filesystem::path& path, TrustedKind kind);

// Whether a file's owner and mode, as fstat/lstat report them, make it trusted: this user's or
// root's, writable by nobody else (a group may write only when it is the user's private group).
bool trusted_owner_and_mode(unsigned owner, unsigned group, unsigned mode);

}  // namespace tolvenmark::updates
