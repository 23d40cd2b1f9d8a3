# Writes OUTPUT, a C++ source defining board::cli::revision(): the source
# revision the build is made from (git describe of SOURCE_DIR, "-dirty" with
# uncommitted changes), REVISION when given (a build from a source archive),
# or "unknown". The file is rewritten only when the text changes, so an
# unchanged revision rebuilds nothing.
if(NOT REVISION)
  execute_process(COMMAND git -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR REVISION STREQUAL "")
    set(REVISION "unknown")
  endif()
endif()
set(text "// Made by cmake/revision.cmake at build time.\n#include \"host/cli_options.hpp\"\n\nnamespace board::cli {\nstd::string_view revision() { return \"${REVISION}\"; }\n}  // namespace board::cli\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
