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

# The CUDA toolkit the GPU libraries are built with (cuda.h, nvcc for the kernels' PTX, ptxas to
# check it). TC_CUDA: AUTO builds them when a toolkit is found and skips them otherwise, ON
# requires one, OFF skips them. nvcc is looked for under CUDAToolkit_ROOT (variable or
# environment) alone when that is given, else in /usr/local/cuda/bin and then on the PATH
# (Debian's nvidia-cuda-toolkit puts it in /usr/bin).
set(TC_CUDA AUTO CACHE STRING "GPU libraries: AUTO (when a CUDA toolkit is found), ON (required) or OFF")
set_property(CACHE TC_CUDA PROPERTY STRINGS AUTO ON OFF)
set(TC_HAVE_CUDA OFF)
if(NOT TC_CUDA STREQUAL "OFF")
  if(NOT DEFINED CUDAToolkit_ROOT AND DEFINED ENV{CUDAToolkit_ROOT})
    set(CUDAToolkit_ROOT $ENV{CUDAToolkit_ROOT})
  endif()
  if(DEFINED CUDAToolkit_ROOT)
    find_program(TC_NVCC nvcc PATHS ${CUDAToolkit_ROOT}/bin NO_DEFAULT_PATH)
  else()
    find_program(TC_NVCC nvcc HINTS /usr/local/cuda/bin)
  endif()
  if(TC_NVCC)
    get_filename_component(_nvcc_dir ${TC_NVCC} DIRECTORY)
    find_program(TC_PTXAS ptxas PATHS ${_nvcc_dir} NO_DEFAULT_PATH)
    if(NOT DEFINED CUDAToolkit_ROOT)
      get_filename_component(CUDAToolkit_ROOT ${_nvcc_dir} DIRECTORY)
    endif()
    find_package(CUDAToolkit QUIET)
  endif()
  # nvcc runs on the build machine, so its host compiler is that machine's, also in a cross
  # build; CUDA 11 (Debian 12's toolkit) takes GCC up to 11 or clang up to 14, not GCC 12.
  if(NOT TC_NVCC_CCBIN AND CUDAToolkit_FOUND)
    set(_ccbin ${TC_HOST_CXX_COMPILER})
    if(CUDAToolkit_VERSION VERSION_LESS 12)
      find_program(_older NAMES g++-11 clang++-14 clang-14 NO_CACHE)
      set(_ccbin ${_older})
    endif()
    set(TC_NVCC_CCBIN ${_ccbin} CACHE FILEPATH "host compiler nvcc uses")
  endif()
  if(TC_NVCC AND TC_PTXAS AND CUDAToolkit_FOUND AND TC_NVCC_CCBIN)
    set(TC_HAVE_CUDA ON)
    message(STATUS "CUDA toolkit ${CUDAToolkit_VERSION}: ${TC_NVCC} (host compiler ${TC_NVCC_CCBIN})")
  elseif(TC_CUDA STREQUAL "ON")
    message(FATAL_ERROR "TC_CUDA=ON but no CUDA toolkit (nvcc, ptxas, cuda.h) was found")
  endif()
endif()
if(NOT TC_HAVE_CUDA)
  if(TC_CUDA STREQUAL "OFF")
    message(STATUS "GPU libraries skipped: TC_CUDA=OFF")
  else()
    message(NOTICE "GPU libraries skipped: no CUDA toolkit found (nvcc; set CUDAToolkit_ROOT to use one)")
  endif()
endif()
