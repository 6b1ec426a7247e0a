# The build stamp script in a directory that is no git checkout, then in a
# fresh checkout with a commit, then with a tracked file changed, and with a
# commit given.
#   cmake -DSCRIPT=<cmake/build_stamp.cmake> -DWORK=<scratch dir> -P build_stamp_test.cmake
find_program(GIT git REQUIRED)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")

function(stamp out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/src -DOUT=${WORK}/stamp.cc -DVERSION=2.5.0
                          -DGIT=${GIT} ${ARGN} -P ${SCRIPT}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the stamp script failed")
  endif()
  file(READ "${WORK}/stamp.cc" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(expect text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing: ${what}\nin:\n${text}")
  endif()
endfunction()

function(git)
  execute_process(COMMAND ${GIT} -C ${WORK}/src -c user.name=t -c user.email=t@example.test ${ARGN}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()

# Outside git (a scratch directory under /tmp is in no checkout).
set(ENV{GIT_CEILING_DIRECTORIES} "${WORK}")
stamp(text)
expect("${text}" "kVersion[] = \"2.5.0\";")
expect("${text}" "kCommit[] = \"unknown\";")

# A checkout: its HEAD in 12 hex digits.
file(WRITE "${WORK}/src/a.txt" "one\n")
git(init -q)
git(add a.txt)
git(commit -q -m one)
execute_process(COMMAND ${GIT} -C ${WORK}/src rev-parse --short=12 HEAD OUTPUT_VARIABLE head
                OUTPUT_STRIP_TRAILING_WHITESPACE)
stamp(text)
expect("${text}" "kCommit[] = \"${head}\";")

# An untracked file changes nothing; a changed tracked file marks it dirty.
file(WRITE "${WORK}/src/untracked.txt" "x\n")
stamp(text)
expect("${text}" "kCommit[] = \"${head}\";")
file(WRITE "${WORK}/src/a.txt" "two\n")
stamp(text)
expect("${text}" "kCommit[] = \"${head}-dirty\";")

# A commit given (a copy of the sources) wins over the checkout's.
stamp(text -DCOMMIT=0123456789ab)
expect("${text}" "kCommit[] = \"0123456789ab\";")
stamp(text)

# An unchanged identity leaves the file as it was.
file(TIMESTAMP "${WORK}/stamp.cc" before "%s" UTC)
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
stamp(text)
file(TIMESTAMP "${WORK}/stamp.cc" after "%s" UTC)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "an unchanged stamp was written again")
endif()
file(REMOVE_RECURSE "${WORK}")
