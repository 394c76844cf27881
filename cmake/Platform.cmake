# Processor tag carried in every shared library's file name.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TC_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(TC_ARCH arm64)
else()
  message(FATAL_ERROR "unsupported processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

# The build machine's own C++ compiler, for tools that run there (nvcc's host compiler): a cross
# toolchain names it.
if(NOT TC_HOST_CXX_COMPILER)
  set(TC_HOST_CXX_COMPILER ${CMAKE_CXX_COMPILER})
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec libavformat libavfilter libavutil libswscale)

# erl_nif.h of the installed host VM: the module entry carries its NIF version.
find_program(ERL_EXECUTABLE erl REQUIRED)
find_program(ERLC_EXECUTABLE erlc REQUIRED)
execute_process(
  COMMAND ${ERL_EXECUTABLE} -noshell -eval "io:format(\"~s\", [code:root_dir()]), halt()."
  OUTPUT_VARIABLE ERL_ROOT_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
find_path(ERL_NIF_INCLUDE_DIR erl_nif.h PATHS ${ERL_ROOT_DIR}/usr/include REQUIRED NO_DEFAULT_PATH)
add_library(erl_nif INTERFACE)
target_include_directories(erl_nif SYSTEM INTERFACE ${ERL_NIF_INCLUDE_DIR})

find_package(Threads REQUIRED)
