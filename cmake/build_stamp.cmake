# Writes the build's identity into OUT (a C++ source), at every build, and
# touches OUT only when the identity changed, so that an unchanged one relinks
# nothing.
#
#   cmake -DSOURCE_DIR=<checkout> -DOUT=<file> -DVERSION=<version> [-DGIT=<git>] [-DCOMMIT=<commit>] -P build_stamp.cmake
#
# The commit is the checkout's HEAD as git names it (12 hex digits), followed
# by "-dirty" when tracked files differ from it; "unknown" when there is no
# git or the sources are not a git checkout. COMMIT, when given, is taken as it
# stands instead: a build from a copy of the sources (the container image's
# build stage) names the commit the copy was made from.
set(commit "unknown")
if(COMMIT)
  if(NOT COMMIT MATCHES "^[0-9a-f]+(-dirty)?$")
    message(FATAL_ERROR "COMMIT \"${COMMIT}\": hex digits, optionally followed by -dirty")
  endif()
  set(commit "${COMMIT}")
elseif(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
if(NOT VERSION)
  set(VERSION "unknown")
endif()

set(text "// Written by cmake/build_stamp.cmake at build time.
#include \"service/initialize/stamp.h\"

namespace initialize::stamp {

const char kVersion[] = \"${VERSION}\";
const char kCommit[] = \"${commit}\";

}  // namespace initialize::stamp
")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
