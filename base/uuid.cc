/*
 * Makes a random UUID and returns its 36-character lower-case text.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace base {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

}  // namespace base
