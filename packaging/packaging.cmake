# Installation and the Debian packages, included by the top CMakeLists.txt
# after the targets are made (its directory is the current one: the paths
# below are of the source tree's top).
#
# Installation, in two components, which are also the two Debian packages:
# miravu (the viewer and veldra, their manual pages and completion, the
# documents and the sample pictures, installed by tools/, the desktop entry,
# its icon and the .Q0 file type) and q0conv (the converter, its manual page
# and completion, and the thumbnailer that file managers run on .Q0 files).
set(MIRAVU_PACKAGE_MAINTAINER "MIRAVU developers <devel@miravu.org>" CACHE STRING
    "Maintainer of the Debian packages, NAME <ADDRESS>")
set(MIRAVU_COMPONENTS miravu)
if(TARGET q0conv)
    list(APPEND MIRAVU_COMPONENTS q0conv)
endif()

# The manual pages, the changelog and the copyright notice as Debian has
# them: gzipped without a time stamp, so that the same sources make the
# same files.
find_program(MIRAVU_GZIP gzip REQUIRED)
file(STRINGS packaging/changelog.in changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^miravu \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog.in: its first entry is not of version ${PROJECT_VERSION}")
endif()
configure_file(packaging/changelog.in packaging/changelog @ONLY)
configure_file(packaging/copyright.in packaging/copyright @ONLY)
set(gzipped)
foreach(file man/miravu.1 man/veldra.1 man/q0conv.1 packaging/changelog)
    if(file MATCHES "^packaging/")
        set(input ${CMAKE_BINARY_DIR}/${file})
    else()
        set(input ${CMAKE_SOURCE_DIR}/${file})
    endif()
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${file}.gz
        COMMAND ${MIRAVU_GZIP} -9n -c ${input} > ${CMAKE_BINARY_DIR}/${file}.gz
        DEPENDS ${input} VERBATIM)
    list(APPEND gzipped ${CMAKE_BINARY_DIR}/${file}.gz)
endforeach()
add_custom_target(gzipped_docs ALL DEPENDS ${gzipped})

# The freedesktop.org places, under the prefix's share/: a file manager
# finds the file type, the entry that opens it and the thumbnailer there
# (after update-mime-database and update-desktop-database, which the
# Debian packages' triggers run).
set(MIRAVU_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
foreach(component ${MIRAVU_COMPONENTS})
    if(component STREQUAL miravu)
        set(commands miravu veldra)
    else()
        set(commands q0conv)
    endif()
    install(TARGETS ${commands} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    foreach(command ${commands})
        install(FILES ${CMAKE_BINARY_DIR}/man/${command}.1.gz
                DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
        install(FILES completions/${command} DESTINATION ${MIRAVU_COMPLETIONS_DIR}
                COMPONENT ${component})
    endforeach()
    # Each package's own copyright notice and changelog.
    install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
endforeach()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT miravu)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT miravu
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES desktop/miravu.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT miravu)
install(FILES desktop/miravu.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT miravu)
install(FILES desktop/miravu.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        COMPONENT miravu)
if(TARGET q0conv)
    install(FILES desktop/q0conv.thumbnailer DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers
            COMPONENT q0conv)
endif()

# `cpack -G DEB` in the build directory: miravu_VERSION_ARCH.deb and
# q0conv_VERSION_ARCH.deb, so that the viewer does not pull in libvips.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${MIRAVU_COMPONENTS})
set(CPACK_PACKAGE_NAME miravu)
set(CPACK_PACKAGE_VENDOR "MIRAVU")
set(CPACK_PACKAGE_CONTACT "${MIRAVU_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_MIRAVU_PACKAGE_NAME miravu)
set(CPACK_DEBIAN_Q0CONV_PACKAGE_NAME q0conv)
# Summary (at most 80 characters, no article), then the long description
# (lines of at most 80, none beginning with a dot).
set(CPACK_DEBIAN_MIRAVU_DESCRIPTION "viewer of .Q0 pictures on an emulated PC-9801's VELDRA board
MIRAVU shows raw 24-bit .Q0 pictures on the VELDRA full-colour frame-buffer
board of the NEC PC-9801: the MS-DOS program itself, exactly as on the real
machine, running on a small emulated PC-9801 (the board, expanded memory,
the keyboard and display BIOS, the DOS console and files). The board's
picture shows in a window or in the terminal.
.
With it come veldra, the board's own tool (status, snapshots, a monitor, a
power cycle), the sample pictures, bash completion, a desktop entry and the
file type of .Q0 pictures.")
set(CPACK_DEBIAN_Q0CONV_DESCRIPTION "converter of pictures to and from MIRAVU's .Q0 format
q0conv converts between the raw 24-bit .Q0 pictures (with their .FAL size
headers) that MIRAVU shows on the PC-9801's VELDRA board and the picture
files of the host: PNG, JPEG, WebP, TIFF, GIF, PPM and the other formats
libvips reads and writes. It shrinks pictures to fit the board on request.
.
It also makes the thumbnails that file managers show of .Q0 pictures.")
# The libraries linked (libpng, libjpeg, libvips and libtiff for q0conv, the C and C++ runtimes),
# as dpkg-shlibdeps finds them in each package's binaries.
find_program(MIRAVU_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MIRAVU_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_MIRAVU_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libpng16-16")
    set(CPACK_DEBIAN_Q0CONV_PACKAGE_DEPENDS
        "libc6, libstdc++6, libgcc-s1, libpng16-16, libjpeg62-turbo, libvips42, libtiff6, libglib2.0-0")
endif()
# The window and terminal-graphics libraries are loaded on first use, so
# they are recommended, not required; so is the converter. The converter's
# thumbnails are of the file type the viewer's package brings.
set(recommends)
if(TARGET q0conv)
    list(APPEND recommends q0conv)
endif()
if(SDL2_FOUND)
    list(APPEND recommends libsdl2-2.0-0)
endif()
if(CHAFA_FOUND)
    list(APPEND recommends libchafa0)
endif()
list(JOIN recommends ", " CPACK_DEBIAN_MIRAVU_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_Q0CONV_PACKAGE_SUGGESTS miravu)
include(CPack)
