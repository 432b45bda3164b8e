# Installation on Linux and the .deb that CPack builds from it.
include (GNUInstallDirs)

install (TARGETS Tarrowind RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install (FILES packaging/linux/tarrowind.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install (FILES resources/icon.png
         DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
         RENAME tarrowind.png)
install (FILES packaging/linux/70-tarrowind.rules DESTINATION lib/udev/rules.d)
install (FILES LICENSE resources/Lato-OFL.txt packaging/linux/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarrowind)

# The manual page and the changelog go in compressed, as Debian's policy asks; gzip -n keeps the
# file's name and time out, so that the package is the same whenever it is built.
set (tarrowind_package_docs ${CMAKE_CURRENT_BINARY_DIR}/package-docs)
configure_file (packaging/linux/Tarrowind.1.in ${tarrowind_package_docs}/Tarrowind.1 @ONLY)
configure_file (packaging/linux/changelog ${tarrowind_package_docs}/changelog COPYONLY)
foreach (document Tarrowind.1 changelog)
    execute_process (COMMAND gzip -n -9 -f ${document}
                     WORKING_DIRECTORY ${tarrowind_package_docs}
                     COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install (FILES ${tarrowind_package_docs}/Tarrowind.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install (FILES ${tarrowind_package_docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarrowind)

set (CPACK_GENERATOR DEB)
set (CPACK_PACKAGE_NAME tarrowind)
set (CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set (CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Quorvelline compressors")
# Debian's description lines are kept under 80 characters.
set (CPACK_PACKAGE_DESCRIPTION "Updates the firmware of the Orvanelle Compressor and the Kiv Compressor\nthrough their USB HID bootloader. A udev rule gives the user at the computer\naccess to the unit's bootloader, and to no other device.")
set (CPACK_PACKAGE_FILE_NAME "tarrowind_${PROJECT_VERSION}_amd64")
set (CPACK_PACKAGING_INSTALL_PREFIX /usr)
set (CPACK_STRIP_FILES TRUE)
set (CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The project's contact address; a name in the reserved .example domain stands in until the
# project has a domain of its own.
set (CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarrowind developers <maintainers@tarrowind.example>")
set (CPACK_DEBIAN_PACKAGE_SECTION sound)
set (CPACK_DEBIAN_PACKAGE_LICENSE GPL-3.0)
# The X libraries that JUCE opens at run time are listed as well as those linked.
set (CPACK_DEBIAN_PACKAGE_DEPENDS
     "libhidapi-hidraw0, libx11-6, libxext6, libxinerama1, libxrandr2, libxcursor1, libfreetype6, libpng16-16, libjpeg62-turbo, zlib1g, libstdc++6, libgcc-s1, libc6")
set (CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/linux/postinst")
set (CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include (CPack)
