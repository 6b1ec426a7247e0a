// Random (version 4) UUIDs in their lower-case text form.
#pragma once

#include <string>

namespace base {

std::string NewUUID();

}  // namespace base
