# What the toolchain files share: a Debian cross compiler of this machine
# (g++-TRIPLET) building against a root of the target's own, made by
# scripts/make-root and given as -DNM_CROSS_ROOT=DIR: its headers, libraries
# and pkg-config files alone, never this machine's. Set nm_cross_triplet and
# nm_cross_qemu before including this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${nm_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${nm_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${nm_cross_triplet})

set(NM_CROSS_ROOT "" CACHE PATH "The target's root (scripts/make-root)")
if(NOT IS_DIRECTORY "${NM_CROSS_ROOT}/usr/lib/${nm_cross_triplet}")
  message(FATAL_ERROR "NM_CROSS_ROOT must name a root of the target's libraries "
                      "(scripts/test-cross makes one), not \"${NM_CROSS_ROOT}\"")
endif()
# The compiler checks build projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NM_CROSS_ROOT)
set(CMAKE_SYSROOT ${NM_CROSS_ROOT})

# Programs (sh, valgrind, pkg-config) are the machine's own; libraries,
# headers and packages are searched in the root alone.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${NM_CROSS_ROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${NM_CROSS_ROOT}/usr/lib/${nm_cross_triplet}/pkgconfig:${NM_CROSS_ROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest starts the test programs through qemu, and what those start in turn
# (the client, the daemons, the fixtures) runs through qemu registered with
# binfmt_misc. Both find the target's loader and libraries where that loader
# looks for them, in the view scripts/with-root-libs lays over this machine's
# folders: no -L prefix, which the programs started with an environment of
# their own would not carry.
find_program(nm_cross_emulator qemu-${nm_cross_qemu}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${nm_cross_emulator})
