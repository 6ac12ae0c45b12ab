# How the kernel's unit folders become libraries.
#
# Every .cpp of the kernel folders (VKM_CORE_DIRS) goes into libqmcore_r.
# Units that other libraries carry as well (the pipe, names, ini-file and
# configuration units also go into the interface and client libraries) are
# named once with vkm_unit_group: that makes an object library of them for
# each build, <name>_r threaded and <name> without threads, from the same
# source.  libqmcore_r takes the threaded objects, and a later library adds
# $<TARGET_OBJECTS:<name>> or <name>_r to its own sources; the source is
# never copied.

set(VKM_CORE_DIRS
  ${PROJECT_SOURCE_DIR}/lib/zu
  ${PROJECT_SOURCE_DIR}/lib/zs
  ${PROJECT_SOURCE_DIR}/lib/zc
  ${PROJECT_SOURCE_DIR}/lib/plug
  ${PROJECT_SOURCE_DIR}/lib/logger
  ${PROJECT_SOURCE_DIR}/lib/lqm/log
  ${PROJECT_SOURCE_DIR}/lib/lqm/txn
  ${PROJECT_SOURCE_DIR}/lib/lqm/queue
  ${PROJECT_SOURCE_DIR}/lib/lqm/catalogue
  ${PROJECT_SOURCE_DIR}/lib/lqm/facade
  ${PROJECT_SOURCE_DIR}/lib/lqm/kernel)

# Compile settings every kernel unit shares: the kernel folders' headers and
# the build-time roots.
function(vkm_kernel_settings target)
  target_include_directories(${target} PRIVATE ${VKM_CORE_DIRS})
  target_compile_definitions(${target} PRIVATE
    VKM_DATA_ROOT="${VKM_DATA_ROOT}" VKM_INSTALL_ROOT="${VKM_INSTALL_ROOT}")
endfunction()

# vkm_unit_group(<name> <source>...): sources relative to the calling folder.
function(vkm_unit_group name)
  set(srcs)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND srcs ${abs})
  endforeach()
  add_library(${name}_r OBJECT ${srcs})
  target_link_libraries(${name}_r PUBLIC qmcommon_r)
  add_library(${name} OBJECT ${srcs})
  target_link_libraries(${name} PUBLIC qmcommon)
  foreach(t ${name}_r ${name})
    vkm_kernel_settings(${t})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VKM_CORE_GROUPS ${name}_r)
  set_property(GLOBAL APPEND PROPERTY VKM_CORE_GROUPED_SOURCES ${srcs})
endfunction()
