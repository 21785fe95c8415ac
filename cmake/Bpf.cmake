# Kernel-side programs: each Platform/**/*.bpf.c is compiled for clang's BPF target against the running
# kernel's BTF and turned into a libbpf skeleton header, <name>.skel.h, that the platform layer includes.
# Without clang, bpftool, libbpf or kernel BTF the programs are not built, KORVANE_HAVE_BPF stays 0 and
# the platform layer uses its plain readers only.

find_program(KORVANE_BPF_CLANG NAMES clang-14 clang)
find_program(KORVANE_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
set(KORVANE_VMLINUX_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that the BPF programs are built against")

set(KORVANE_HAVE_BPF OFF)
if(KORVANE_BPF_CLANG AND KORVANE_BPFTOOL AND LIBBPF_FOUND AND EXISTS ${KORVANE_VMLINUX_BTF})
  set(KORVANE_HAVE_BPF ON)
endif()

set(KORVANE_BPF_OUTPUT ${CMAKE_BINARY_DIR}/bpf)
file(MAKE_DIRECTORY ${KORVANE_BPF_OUTPUT})

if(KORVANE_HAVE_BPF)
  add_custom_command(OUTPUT ${KORVANE_BPF_OUTPUT}/vmlinux.h
    COMMAND ${KORVANE_BPFTOOL} btf dump file ${KORVANE_VMLINUX_BTF} format c > ${KORVANE_BPF_OUTPUT}/vmlinux.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${KORVANE_BPF_OUTPUT}/vmlinux.h.tmp ${KORVANE_BPF_OUTPUT}/vmlinux.h
    COMMENT "Kernel type definitions from ${KORVANE_VMLINUX_BTF}"
    VERBATIM)
endif()

# korvane_bpf_programs(<target> <source.bpf.c>...): builds each program's skeleton before <target>
# compiles and puts the skeletons on its include path.
function(korvane_bpf_programs target)
  target_compile_definitions(${target} PUBLIC KORVANE_HAVE_BPF=$<BOOL:${KORVANE_HAVE_BPF}>)
  if(NOT KORVANE_HAVE_BPF)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(arch arm64)
  else()
    set(arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(skeletons)
  foreach(src IN LISTS ARGN)
    get_filename_component(name ${src} NAME)
    string(REGEX REPLACE "\\.bpf\\.c$" "" name ${name})
    set(obj ${KORVANE_BPF_OUTPUT}/${name}.bpf.o)
    set(skel ${KORVANE_BPF_OUTPUT}/${name}.skel.h)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${KORVANE_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${arch} -Wall
              -I${KORVANE_BPF_OUTPUT} -I${CMAKE_SOURCE_DIR} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} ${KORVANE_BPF_OUTPUT}/vmlinux.h
      DEPFILE ${obj}.d
      COMMENT "BPF program ${name}"
      VERBATIM)
    add_custom_command(OUTPUT ${skel}
      COMMAND ${KORVANE_BPFTOOL} gen skeleton ${obj} name ${name} > ${skel}.tmp
      COMMAND ${CMAKE_COMMAND} -E rename ${skel}.tmp ${skel}
      DEPENDS ${obj}
      COMMENT "BPF skeleton ${name}.skel.h"
      VERBATIM)
    list(APPEND skeletons ${skel})
  endforeach()
  add_custom_target(${target}_bpf DEPENDS ${skeletons})
  add_dependencies(${target} ${target}_bpf)
  target_include_directories(${target} PUBLIC ${KORVANE_BPF_OUTPUT})
  target_link_libraries(${target} PUBLIC PkgConfig::LIBBPF)
endfunction()
