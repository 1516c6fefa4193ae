# The UEFI toolchain: clang compiling for the Microsoft x64 target and lld-link producing PE32+
# images, driven from inside the host build with custom commands, so one configure gives both
# the host programs and the firmware images.
#
#   uefi_add_image(<target> OUTPUT <file> SOURCES <src>... [INCLUDE_DIRECTORIES <dir>...]
#                  [ENTRY <symbol>] [SUBSYSTEM <name>] [ARCH x86_64|i686] [PRINT_SIZE]
#                  [REPRODUCE_SCRIPT <file>])
#
# Each source becomes one object under the target's own folder (header dependencies through
# depfiles); the link has no default libraries, so anything that would need a C runtime, a
# stack probe or an import fails the link instead of slipping in. REPRODUCE_SCRIPT writes the
# same compile and link steps into a file that cmake/ReproduceImage.cmake can replay elsewhere.

find_program(UEFI_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(UEFI_LINKER NAMES lld-link-14 lld-link REQUIRED)

# Freestanding C++ for firmware: no exceptions, RTTI, unwind tables, red zone, stack probes,
# stack protector, thread-safe statics or standard headers. UEFI gives no guard pages, so a
# probe would only cost; sizes are kept in check by review, not by the linker.
set(UEFI_CXX_FLAGS
    -std=c++20 -Os -ffreestanding -fno-exceptions -fno-rtti -fshort-wchar -mno-red-zone -fno-stack-protector
    -mno-stack-arg-probe -nostdlib -nostdinc -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -fno-unwind-tables -ffunction-sections -fdata-sections -Wall -Wextra -Werror -Werror=global-constructors)

# /Brepro replaces the time stamp with a content hash, so two links of the same objects are
# byte-identical. Relocations stay because the image is never linked /FIXED.
set(UEFI_LINK_FLAGS /NOLOGO /NODEFAULTLIB /Brepro /NXCOMPAT /DYNAMICBASE /OPT:REF /OPT:ICF)

function(uefi_add_image target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PRINT_SIZE" "OUTPUT;ENTRY;SUBSYSTEM;ARCH;REPRODUCE_SCRIPT"
                        "SOURCES;INCLUDE_DIRECTORIES")
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCES)
    message(FATAL_ERROR "uefi_add_image(${target}): OUTPUT and SOURCES are required")
  endif()
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY DriverEntry)
  endif()
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM EFI_BOOT_SERVICE_DRIVER)
  endif()
  if(NOT ARG_ARCH)
    set(ARG_ARCH x86_64)
  endif()
  if(ARG_ARCH STREQUAL "x86_64")
    set(triple x86_64-unknown-windows-msvc)
    set(machine X64)
  elseif(ARG_ARCH STREQUAL "i686")
    set(triple i686-unknown-windows-msvc)
    set(machine X86)
  else()
    message(FATAL_ERROR "uefi_add_image(${target}): unknown ARCH ${ARG_ARCH}")
  endif()

  set(compile_flags --target=${triple} ${UEFI_CXX_FLAGS})
  foreach(dir ${ARG_INCLUDE_DIRECTORIES})
    list(APPEND compile_flags -I${dir})
  endforeach()
  set(link_flags ${UEFI_LINK_FLAGS} /MACHINE:${machine} /ENTRY:${ARG_ENTRY} /SUBSYSTEM:${ARG_SUBSYSTEM})

  set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
  set(objects "")
  set(object_names "")
  foreach(source ${ARG_SOURCES})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative MATCHES "^\\.\\./")
      get_filename_component(relative ${source} NAME)
    endif()
    set(object ${object_dir}/${relative}.obj)
    get_filename_component(object_parent ${object} DIRECTORY)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_parent}
      COMMAND ${UEFI_CXX} ${compile_flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "UEFI ${ARG_ARCH}: compiling ${relative}"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND objects ${object})
    list(APPEND object_names ${relative}.obj)
  endforeach()

  get_filename_component(output_dir ${ARG_OUTPUT} DIRECTORY)
  get_filename_component(output_name ${ARG_OUTPUT} NAME)
  set(size_command "")
  if(ARG_PRINT_SIZE)
    set(size_command COMMAND ${CMAKE_COMMAND} -DFILE=${ARG_OUTPUT} -P ${PROJECT_SOURCE_DIR}/cmake/PrintFileSize.cmake)
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${UEFI_LINKER} ${link_flags} /OUT:${ARG_OUTPUT} ${objects}
    ${size_command}
    DEPENDS ${objects}
    COMMENT "UEFI ${ARG_ARCH}: linking ${output_name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
  set_target_properties(${target} PROPERTIES UEFI_IMAGE ${ARG_OUTPUT})

  if(ARG_REPRODUCE_SCRIPT)
    set(script "# Generated: the compile and link steps of ${output_name}.\n")
    string(APPEND script "set(UEFI_CXX [==[${UEFI_CXX}]==])\nset(UEFI_LINKER [==[${UEFI_LINKER}]==])\n")
    string(APPEND script "set(COMPILE_FLAGS [==[${compile_flags}]==])\nset(LINK_FLAGS [==[${link_flags}]==])\n")
    string(APPEND script "set(SOURCES [==[${ARG_SOURCES}]==])\nset(OBJECTS [==[${object_names}]==])\n")
    string(APPEND script "set(EXPECTED [==[${ARG_OUTPUT}]==])\n")
    file(GENERATE OUTPUT ${ARG_REPRODUCE_SCRIPT} CONTENT "${script}")
  endif()
endfunction()
