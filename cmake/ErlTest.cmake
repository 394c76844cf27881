# Erlang test modules are compiled into one ebin directory; each EUnit suite is one ctest
# entry that runs inside a real `erl` with the libraries of this build.
set(TC_EBIN_DIR ${CMAKE_BINARY_DIR}/ebin)
# Suites run side by side; a few schedulers each keep the VMs from crowding the machine.
set(TC_ERL_SCHEDULERS 4)
file(MAKE_DIRECTORY ${TC_EBIN_DIR})
set_property(GLOBAL PROPERTY TC_ERL_BEAMS "")

if(TC_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE TC_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE TC_LIBUBSAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(TC_ERL_PRELOAD "LD_PRELOAD=${TC_LIBASAN}:${TC_LIBUBSAN}")
  # tc_eunit runs every pending resource destructor before the VM halts, so what the leak
  # checker finds at exit is memory native code lost. FFmpeg's libraries keep no frame
  # pointers: the slow unwinder gives whole allocation stacks, which the suppressions need.
  set(TC_ERL_ASAN_OPTIONS
    "ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/test/sanitizer/lsan.supp:print_suppressions=0")
endif()

# tc_erl_modules(<source.erl> ...): compile Erlang sources into the shared ebin.
function(tc_erl_modules)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(name ${src} NAME_WE)
    set(beam ${TC_EBIN_DIR}/${name}.beam)
    add_custom_command(OUTPUT ${beam}
      COMMAND ${ERLC_EXECUTABLE} +debug_info -Werror -I ${CMAKE_SOURCE_DIR}/test/erl -o ${TC_EBIN_DIR} ${abs}
      DEPENDS ${abs}
      COMMENT "erlc ${name}.erl")
    set_property(GLOBAL APPEND PROPERTY TC_ERL_BEAMS ${beam})
    add_custom_target(beam_${name} ALL DEPENDS ${beam})
  endforeach()
endfunction()

# tc_add_eunit(<test name> MODULE <eunit module> [DEPENDS <targets>...] [ENV <VAR=value>...]
#              [LAUNCHER <command> <args>...])
# LAUNCHER: a command that runs `erl` and its arguments, for suites that need a prepared process
# (a network namespace of their own, for instance).
function(tc_add_eunit name)
  cmake_parse_arguments(ARG "" "MODULE;TIMEOUT" "DEPENDS;ENV;LAUNCHER" ${ARGN})
  # This machine's VM cannot load another processor's libraries: a cross build only builds them.
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND ${ARG_LAUNCHER} ${ERL_EXECUTABLE} +S ${TC_ERL_SCHEDULERS} -noshell -pa ${TC_EBIN_DIR}
            -eval "tc_eunit:run(${ARG_MODULE})")
  set(env
    TC_LIB_DIR=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
    TC_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    TC_ARCH=${TC_ARCH}
    TC_ERL_SCHEDULERS=${TC_ERL_SCHEDULERS}
    TC_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    ${ARG_ENV})
  if(TC_ERL_PRELOAD)
    list(APPEND env ${TC_ERL_PRELOAD} ${TC_ERL_ASAN_OPTIONS})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${env}"
    TIMEOUT ${ARG_TIMEOUT}
    LABELS erl)
endfunction()

# tc_add_gtest(<target> SOURCES ... [LIBS ...]): one GoogleTest binary, one ctest entry.
function(tc_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE GTest::gtest_main tc_warnings ${ARG_LIBS})
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()
