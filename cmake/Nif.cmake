# tc_add_nif(<target> NAME <file base> SOURCES ... [LIBS ...] [EXPORTS <symbol>...])
# A host native-function library named <file base>_<arch>.so whose only exports are its entry
# and the C functions named in EXPORTS. enif_* symbols stay undefined here; the VM provides them
# when it loads the library. Every library is built on the tc_nif helpers (nif/).
# The export list goes to nif_exports/<file name>.map in the build tree, where the arm64 build's
# check reads it.
function(tc_add_nif target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;EXPORTS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${ARG_NAME}_${TC_ARCH}")
  target_link_libraries(${target} PRIVATE erl_nif tc_nif tc_warnings ${ARG_LIBS})
  # Static helpers linked in stay private to the library. The version script also hides the
  # template statics and type infos that libstdc++'s headers mark for export.
  set(map ${CMAKE_BINARY_DIR}/nif_exports/${ARG_NAME}_${TC_ARCH}.map)
  list(PREPEND ARG_EXPORTS nif_init)
  list(JOIN ARG_EXPORTS "; " globals)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global: ${globals};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
