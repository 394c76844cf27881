# Cross build for arm64 (aarch64) on a Debian amd64 machine: Debian's cross compilers, the arm64
# libraries installed by multiarch (dpkg --add-architecture arm64), the host's own programs (erl,
# erlc, nvcc) and arch-independent headers (erl_nif.h, cuda.h). scripts/build-arm64.sh installs
# all of it and uses this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# nvcc runs here and takes this machine's compiler for the kernels' host side; the PTX is the
# same, as both machines are LP64.
set(TC_HOST_CXX_COMPILER /usr/bin/g++)

# No sysroot: multiarch puts arm64 libraries in /usr/lib/aarch64-linux-gnu beside the host's.
# Programs are the host's; libraries and packages only the arm64 ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under user-mode emulation with this machine's own root: the arm64 loader and libc of
# the multiarch libc6:arm64, like every other library. Not the cross compiler's copy in
# /usr/aarch64-linux-gnu: its libc may be an older build than the multiarch loader, and such a
# mix hangs at the first thread.
find_program(TC_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TC_QEMU_AARCH64} -L /)

# FindCUDAToolkit looks for librt for a static CUDA runtime nothing here links; the cross libc
# keeps it outside the multiarch directories.
set(CUDAToolkit_rt_LIBRARY /usr/aarch64-linux-gnu/lib/librt.a CACHE FILEPATH "librt of the cross libc")
