# 32-bit ARM, soft float, ARMv5TE: Debian's armel. Runs on every 32-bit ARM core a door station
# board may have.
set(ARM_TRIPLE arm-linux-gnueabi)
set(ARM_FLAGS "-march=armv5te -marm -mfloat-abi=soft")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
