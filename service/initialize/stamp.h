// The identity the binary was stamped with when it was built: the version set
// in CMake (ZARVO_VERSION) and the commit of the checkout as git named it then,
// "-dirty" appended when tracked files differed from it; "unknown" when it was
// built outside git. The source is written at every build by
// cmake/build_stamp.cmake.
#pragma once

namespace initialize::stamp {

extern const char kVersion[];
extern const char kCommit[];

}  // namespace initialize::stamp
