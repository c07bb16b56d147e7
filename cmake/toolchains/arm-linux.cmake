# Shared part of the 32-bit ARM cross toolchains: Debian's cross compiler for ARM_TRIPLE, the
# target's libraries from the target root that scripts/target-root unpacks from Debian's packages
# for that architecture, and qemu user-mode emulation to run the tests on this machine.
#
# ARM_TRIPLE and ARM_FLAGS are set by the including file, and ARM_QEMU_CPU when the tests' emulated
# core is to be an older one than qemu's default. DOORSTATION_TARGET_ROOT may point to
# another root with the same layout (a board support package's staging directory, say).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER ${ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ARM_TRIPLE})

# The same place as scripts/target-root: the user's cache, not the build tree, which the tests
# may hide (a tmpfs over /tmp) while qemu still has to load the libraries.
if(NOT DOORSTATION_TARGET_ROOT)
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_arm_cache "$ENV{XDG_CACHE_HOME}")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(_arm_cache "$ENV{HOME}/.cache")
  else()
    set(_arm_cache "/var/tmp/.cache")
  endif()
  set(DOORSTATION_TARGET_ROOT "${_arm_cache}/doorstation/target-root/${ARM_TRIPLE}")
endif()
set(DOORSTATION_TARGET_ROOT "${DOORSTATION_TARGET_ROOT}" CACHE PATH
    "Root with the target's libraries and headers (usr/include, usr/lib/${ARM_TRIPLE})")
if(NOT EXISTS "${DOORSTATION_TARGET_ROOT}/usr/include/jpeglib.h")
  message(FATAL_ERROR "No target libraries in ${DOORSTATION_TARGET_ROOT}: run "
                      "scripts/target-root ${ARM_TRIPLE} first (scripts/test does)")
endif()
# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOORSTATION_TARGET_ROOT ARM_TRIPLE ARM_FLAGS ARM_QEMU_CPU)

# The C library comes with the cross compiler (/usr/${ARM_TRIPLE}); everything else from the
# target root, and never from this machine's own /usr.
set(CMAKE_FIND_ROOT_PATH "${DOORSTATION_TARGET_ROOT}" /usr/${ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    "${DOORSTATION_TARGET_ROOT}/usr/lib/${ARM_TRIPLE}/pkgconfig:${DOORSTATION_TARGET_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DOORSTATION_TARGET_ROOT}")

# Debian keeps jconfig.h under the multiarch include directory, and libpng's libz is found at link
# time only through -rpath-link. The build tree's RPATH (removed at install) is an old-style
# DT_RPATH, which the loader also applies to libpng's own libz.
set(_arm_libs "${DOORSTATION_TARGET_ROOT}/usr/lib/${ARM_TRIPLE}")
set(CMAKE_C_FLAGS_INIT "${ARM_FLAGS} -isystem ${DOORSTATION_TARGET_ROOT}/usr/include/${ARM_TRIPLE}")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_arm_libs} -Wl,--disable-new-dtags")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_arm_libs}")

# Programs in the build tree take the cross compiler's C and C++ libraries before anything the
# loader's cache may name (a multiarch libc6:armel of this machine would not match its loader).
set(CMAKE_BUILD_RPATH /usr/${ARM_TRIPLE}/lib)

# No binfmt here: ctest, test discovery and the tests that start our programs go through qemu.
# The build tree's RPATH names the target root's libraries, which qemu opens as they are.
if(ARM_QEMU_CPU)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu ${ARM_QEMU_CPU} -L /usr/${ARM_TRIPLE})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${ARM_TRIPLE})
endif()
