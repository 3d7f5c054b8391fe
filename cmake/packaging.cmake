# Installation and the release packages. `cmake --install` puts the plug-in, the command-line
# tools and the documents under the GNU directories; CPack turns the same installation into
# veltrix-spatializer-<version>-linux-x86_64.tar.gz and a .deb, or, in the Windows cross build,
# veltrix-spatializer-<version>-windows-x64.zip (the DLL, LICENSE and NOTICE). The version is the
# project's (CMakeLists.txt); scripts/package.sh makes all three.
include(GNUInstallDirs)

set(veltrix_docs README.md LICENSE NOTICE CHANGELOG.md)
list(TRANSFORM veltrix_docs PREPEND ${PROJECT_SOURCE_DIR}/)

if(WIN32)
  # A flat archive: the DLL a game copies next to its other plug-ins, and its terms.
  install(FILES $<TARGET_FILE:veltrix_spatializer> DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE DESTINATION .)
else()
  # The plug-in is no library to link with, so it gets a directory of its own; veltrix-render
  # looks for it there, relative to its own directory, when none is beside it.
  install(TARGETS veltrix_spatializer LIBRARY DESTINATION ${VELTRIX_INSTALL_PLUGINDIR})
  if(TARGET veltrix-render)
    install(TARGETS veltrix-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  # The set converter is built by the table generator's own project (binaural/hrir_table.cmake).
  if(VELTRIX_HRTF_TOOL)
    install(PROGRAMS ${VELTRIX_HRTF_TOOL} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set(veltrix_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrix-spatializer)
  install(FILES ${veltrix_docs} DESTINATION ${veltrix_docdir})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/orbit.png DESTINATION ${veltrix_docdir}/docs)
  # The records a host exchanges with the plug-in, as #include "abi/<name>.h" below this directory.
  install(TARGETS veltrix_abi FILE_SET HEADERS
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veltrix-spatializer)
endif()

# Packages only for a build of this project itself, never for a game's build that adds it.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME veltrix-spatializer)
set(CPACK_PACKAGE_VENDOR "The Veltrix Spatializer authors")
set(CPACK_PACKAGE_CONTACT "The Veltrix Spatializer authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Binaural HRTF spatializer plug-in for the Vantor engine's audio mixer")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME "veltrix-spatializer-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # veltrix-spatializer_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries veltrix-render links come from dpkg-shlibdeps; the font its plots are drawn in
# is data, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")

include(CPack)
