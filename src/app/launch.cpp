#include "app/launch.h"

namespace zelnor {

void applyFirstArgument(App&, const std::vector<std::string>&) {}

}  // namespace zelnor
