#pragma once
// Steps of the entry point that look at the command line.
#include <string>
#include <vector>

#include "app/app.h"

namespace zelnor {

// The first argument, when it is a deep link carrying a token, signs the user in.
// args: the command-line arguments without the program path.
void applyFirstArgument(App& app, const std::vector<std::string>& args);

}  // namespace zelnor
