# moat_embed(<target> DIR <dir> NAME <function> HEADER <path>)
#
# Compiles every file under <dir> into the static library <target>. The
# generated header <path> (included as "<path>") declares
#   const mw::embed::Tree& mw::embedded::<function>();
# which lists, reads and walks the files by their path relative to <dir>.
function(moat_embed target)
  cmake_parse_arguments(E "" "DIR;NAME;HEADER" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${E_DIR}" "${E_DIR}/*")
  list(SORT files)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.files")
  list(JOIN files "\n" joined)
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${joined}\n")
  set(abs)
  foreach(f IN LISTS files)
    list(APPEND abs "${E_DIR}/${f}")
  endforeach()
  set(out_cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
  set(out_h "${PROJECT_BINARY_DIR}/gen/${E_HEADER}")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_h}"
    COMMAND embedgen "${E_DIR}" "${list_file}" "${E_NAME}" "${E_HEADER}" "${out_cpp}" "${out_h}"
    DEPENDS embedgen "${list_file}" ${abs}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${target} STATIC "${out_cpp}" "${out_h}")
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}/gen")
  target_link_libraries(${target} PUBLIC mw_embed)
endfunction()
