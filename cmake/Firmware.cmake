# The firmware build of the driver: every driver source (globbed by the top level, so new files
# join on their own) plus the firmware-only memory routines, compiled for the UEFI x86-64 target
# and linked into bin/ImageAuthDxe.efi. Sanitizer and host flags never reach it.
include(${CMAKE_CURRENT_LIST_DIR}/UefiX64.cmake)

set(IMAGEAUTH_EFI ${CMAKE_BINARY_DIR}/bin/ImageAuthDxe.efi)
set(IMAGEAUTH_EFI_STEPS ${CMAKE_BINARY_DIR}/firmware/ImageAuthDxe.steps.cmake)
uefi_add_image(imageauth_efi
  OUTPUT ${IMAGEAUTH_EFI}
  SOURCES ${IMAGEAUTH_DRIVER_SOURCES} ${PROJECT_SOURCE_DIR}/driver/lib/FirmwareRuntime.cpp
  INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/uefi ${PROJECT_SOURCE_DIR}/driver
  ENTRY DriverEntry
  SUBSYSTEM EFI_BOOT_SERVICE_DRIVER
  PRINT_SIZE
  REPRODUCE_SCRIPT ${IMAGEAUTH_EFI_STEPS})

# A real 32-bit boot-service driver, which the loader's tests expect to be refused.
uefi_add_image(imageauth_loader_ia32_driver
  OUTPUT ${CMAKE_BINARY_DIR}/fixtures/loader/TinyDriverIa32.efi
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/loader/images/TinyDriver.cpp
  ARCH i686)

# The loader finds the build's images through the build folder.
set_property(SOURCE ${PROJECT_SOURCE_DIR}/host/loader/DriverImage.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             IMAGEAUTH_BUILD_DIR="${CMAKE_BINARY_DIR}")

# The firmware memory routines, checked on the real target by a driver of their own.
uefi_add_image(imageauth_loader_runtime_check
  OUTPUT ${CMAKE_BINARY_DIR}/fixtures/loader/RuntimeCheck.efi
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/loader/images/RuntimeCheck.cpp
          ${PROJECT_SOURCE_DIR}/driver/lib/FirmwareRuntime.cpp
  INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/uefi)
