# 32-bit ARM, soft float, ARMv5TE: Debian's armel. Runs on every 32-bit ARM core a door station
# board may have.
set(ARM_TRIPLE arm-linux-gnueabi)
set(ARM_FLAGS "-march=armv5te -marm -mfloat-abi=soft")
# The tests run on an emulated ARMv5TE core, so that an instruction of a later architecture, in
# our code or in a library, fails them rather than a device in the field.
set(ARM_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
