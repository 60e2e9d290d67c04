#include "tunnelsvc/link.h"

namespace zelnor::tunnelsvc {

// The service is a Windows one: here the client always starts the core itself.
Result<std::unique_ptr<Link>> openServiceLinkAt(const std::string&) { return fail("no connection service on this system"); }
Result<std::unique_ptr<Link>> openServiceLink() { return openServiceLinkAt({}); }

}  // namespace zelnor::tunnelsvc
