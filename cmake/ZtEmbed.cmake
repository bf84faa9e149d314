# zt_embed_assets(<target> <dir> FUNCTION <name>): compiles every file below
# <dir> into <target> as a Brotli-compressed manifest::AssetSet returned by
# zelvane::manifest::<name>(). A missing or empty <dir> gives an empty set.
if(NOT TARGET zt_embed)
  add_executable(zt_embed "${PROJECT_SOURCE_DIR}/src/manifest/tools/zt_embed.cpp")
  target_link_libraries(zt_embed PRIVATE zt_options PkgConfig::BROTLI OpenSSL::Crypto)
endif()

function(zt_embed_assets target dir)
  cmake_parse_arguments(A "" "FUNCTION" "" ${ARGN})
  if(NOT A_FUNCTION)
    message(FATAL_ERROR "zt_embed_assets: FUNCTION is required")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}_${A_FUNCTION}.cpp")
  # The file list is a dependency of its own: removing a file must regenerate.
  set(list_file "${out}.files")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${files}\n")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND zt_embed "${out}" "${A_FUNCTION}" "${dir}"
    DEPENDS zt_embed "${list_file}" ${files}
    COMMENT "Embedding ${dir} as ${A_FUNCTION}()"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # Byte arrays only: a precompiled header would be loaded for nothing, and
  # a batch would only grow by them.
  set_source_files_properties("${out}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
