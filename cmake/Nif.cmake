# tc_add_nif(<target> NAME <file base> SOURCES ... [LIBS ...])
# A host native-function library named <file base>_<arch>.so with only its entry exported.
# enif_* symbols stay undefined here; the VM provides them when it loads the library. Every
# library is built on the tc_nif helpers (nif/).
set(TC_NIF_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/nif_exports.map)

function(tc_add_nif target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${ARG_NAME}_${TC_ARCH}")
  target_link_libraries(${target} PRIVATE erl_nif tc_nif tc_warnings ${ARG_LIBS})
  # Static helpers linked in stay private to the library, and the entry is its only export.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL
    -Wl,--version-script=${TC_NIF_EXPORTS_MAP})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TC_NIF_EXPORTS_MAP})
endfunction()
