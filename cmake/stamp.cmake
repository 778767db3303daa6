# Run at build time: writes the build's version text, commit and time into
# OUT, rewriting it only when the version or commit changed, so that an
# unchanged tree does not relink.
#   cmake -DSRC=<repo> -DOUT=<file> -DBASE=<x.y.z> -DRELEASE=<ON|OFF> -P stamp.cmake
find_program(GIT git)
set(commit "unknown")
set(count "")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse --short=7 HEAD
    OUTPUT_VARIABLE c RESULT_VARIABLE r1 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${GIT}" -C "${SRC}" rev-list --count HEAD
    OUTPUT_VARIABLE n RESULT_VARIABLE r2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(r1 EQUAL 0 AND r2 EQUAL 0)
    set(commit "${c}")
    set(count "${n}")
  endif()
endif()
if(RELEASE)
  set(text "${BASE}")
elseif(count STREQUAL "")
  set(text "${BASE}~dev")
else()
  set(text "${BASE}~dev.${count}.g${commit}")
endif()
set(key "// ${text} ${commit}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" first LIMIT_COUNT 1)
  if(first STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}" "${key}
// Generated at build time. Do not edit.
#include \"version/build.h\"
namespace mw::version {
std::string_view BuildText() { return \"${text}\"; }
std::string_view BuildCommit() { return \"${commit}\"; }
std::string_view BuildTime() { return \"${now}\"; }
}  // namespace mw::version
")
