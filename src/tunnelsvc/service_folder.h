#pragma once
// The connection service's own folder for the core's document, which holds the tunnel
// password: open to SYSTEM and the Administrators group only, whoever made what stood there.
#include <filesystem>

#include "base/error.h"

namespace zelnor::tunnelsvc {

// `folder` made for the service: new ones get the list as they are made. One found in its
// place that is a link or a junction is removed (the link, never what it points at); one
// owned by anyone but SYSTEM or the Administrators group is set aside and made anew (what
// it holds can be made again); a wider list is set back to the service's.
Result<void> makeServiceFolder(const std::filesystem::path& folder);

// <base>\Zelnor\Service, each level made as above (users may make folders in ProgramData:
// a "Zelnor" one of theirs would let them swap what lies below it).
Result<std::filesystem::path> serviceFolder(const std::filesystem::path& base);

}  // namespace zelnor::tunnelsvc
