# What `cmake --install` puts under the prefix:
#   bin/vantrel                          the gateway
#   <libdir>/libvantrel.so, libzeb.so    the shared libraries
#   lib/vt_ext_lib/vt_*.so               block plug-ins (installed where they are added)
#   lib/zeb_ext_lib/zebt_*.so            transport plug-ins (likewise)
#   include/vantrel/, include/zeb/       the plug-in SDK headers
#   include/vantrel/host/util/...        headers of the utilities the gateway lends to plug-ins
#   <libdir>/cmake/Vantrel/              the CMake package: find_package(Vantrel)
# Components: "runtime" (the gateway, libraries and plug-ins) and "sdk" (headers
# and CMake package). Test programs, test plug-ins and test peers are never
# installed.
if(VT_FUZZ)
  return()
endif()

include(CMakePackageConfigHelpers)

set(VT_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)

vt_install_rpath(host_rpath ${CMAKE_INSTALL_BINDIR})
set_target_properties(vantrel_host PROPERTIES INSTALL_RPATH "${host_rpath}")
install(TARGETS vantrel_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(TARGETS vantrel zeb host_utils_headers EXPORT VantrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/libvantrel/include/vantrel
                  ${PROJECT_SOURCE_DIR}/libzeb/include/zeb
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)

# The utilities' headers keep their paths under nimbrel/src ("util/..."), as
# the gateway's own plug-ins include them.
set(host_util_headers
  util/DiskBackedQueue/disk_backed_queue.h
  util/ConnBackoff/conn_backoff.h
  util/timer/ITimer.h
  util/drop_report/drop_report.h)
foreach(header IN LISTS host_util_headers)
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/nimbrel/src/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantrel/host/${subdir} COMPONENT sdk)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/posix/include/posix/file_handle.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantrel/host/posix COMPONENT sdk)

install(EXPORT VantrelTargets NAMESPACE Vantrel:: DESTINATION ${VT_INSTALL_CMAKE_DIR}
        COMPONENT sdk)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfig.cmake
  INSTALL_DESTINATION ${VT_INSTALL_CMAKE_DIR}
  PATH_VARS VT_INSTALL_BLOCK_DIR VT_INSTALL_TRANSPORT_DIR)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfig.cmake DESTINATION ${VT_INSTALL_CMAKE_DIR}
        COMPONENT sdk)
