# What `cmake --install` puts down, and the packages that CPack makes of it: a .deb
# and an .rpm on Linux, a .tar.gz to unpack under /usr/local on macOS.
include(GNUInstallDirs)
# The project's own contact, as upstream; the packages' maintainer is the project
# unless a distributor names itself: -DMIRELTO_MAINTAINER="Name <address>".
set(mireltoContact "mirelto developers <developers@mirelto.example>")
set(MIRELTO_MAINTAINER "${mireltoContact}" CACHE STRING "The packages' maintainer, as Name <address>")
if(NOT MIRELTO_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
    message(FATAL_ERROR "MIRELTO_MAINTAINER is \"${MIRELTO_MAINTAINER}\", not \"Name <address>\"")
endif()

# Packages and installs take what has been built, and build nothing themselves (not
# the tests): an install of a tree that lacks the program or its man page says so
# before it puts anything down.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(mireltoBuilt "$<TARGET_FILE:mirelto>")
if(NOT APPLE)
    string(APPEND mireltoBuilt ";${PROJECT_BINARY_DIR}/mirelto.1.gz")
endif()
install(CODE "
foreach(built IN ITEMS ${mireltoBuilt})
    if(NOT EXISTS \"\${built}\")
        message(FATAL_ERROR \"\${built} has not been built: run cmake --build ${PROJECT_BINARY_DIR} --target mirelto manPage first\")
    endif()
endforeach()")

install(TARGETS mirelto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES completions/mirelto.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME mirelto)
install(FILES completions/_mirelto DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES completions/mirelto.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
if(APPLE)
    install(FILES man/mirelto.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
    # Linux distributions ship man pages compressed, and the licence in a
    # machine-readable copyright file made from LICENSE.
    add_custom_command(OUTPUT mirelto.1.gz
        COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/man/mirelto.1 > mirelto.1.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/man/mirelto.1 VERBATIM)
    add_custom_target(manPage ALL DEPENDS mirelto.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/mirelto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

    file(READ LICENSE licence)
    string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyrightLine "${licence}")
    set(copyrightHolders "${CMAKE_MATCH_1}")
    string(FIND "${licence}" "Permission" licenceStart)
    string(SUBSTRING "${licence}" ${licenceStart} -1 licenceText)
    string(STRIP "${licenceText}" licenceText)
    # Continuation lines start with a blank; an empty line is a lone dot.
    string(REPLACE "\n\n" "\n.\n" licenceText "${licenceText}")
    string(REPLACE "\n" "\n " licenceText " ${licenceText}")
    configure_file(packaging/copyright.in copyright @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# An install into a prefix (not a staged one, which has DESTDIR, nor a package's,
# which leaves this component out)
# notes what it put down in a manifest of the tool's own under that prefix, which
# the uninstall reads: it removes those files and the tool's own folder, never a
# folder that was there before or that other programs share.
install(CODE "
if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    set(manifest \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/installed-files\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${manifest}\")
    list(JOIN CMAKE_INSTALL_MANIFEST_FILES \"\\n\" listed)
    file(WRITE \"\${manifest}\" \"\${listed}\\n\")
endif()" COMPONENT manifest)
add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -D PREFIX=${CMAKE_INSTALL_PREFIX} -D DOCDIR=${CMAKE_INSTALL_DOCDIR}
        -P ${PROJECT_SOURCE_DIR}/packaging/uninstall.cmake
    COMMENT "Removing what the install under ${CMAKE_INSTALL_PREFIX} put down" VERBATIM)

# The packages hold every component but the manifest: their own tools uninstall them.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_PACKAGE_NAME mirelto)
set(CPACK_PACKAGE_VENDOR "mirelto developers")
set(CPACK_PACKAGE_CONTACT "${MIRELTO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy a firmware image onto a board that shows up as a mounted drive")
# Lines of at most 80 characters: the .deb takes them as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "mirelto puts a file, usually a firmware image, onto a board that is plugged in"
    "and shows up as a mounted drive. Given the file and a fragment of the drive's"
    "mount directory, it finds the mounted file system whose mount directory"
    "contains the fragment, has scp copy the file there, and reports success only"
    "once the image is on the board and written out to the device. It is made for"
    "flashing boards by hand and from build scripts and board farms.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Each distribution's own places and files, on top of the installed ones.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/layout.cmake)
set(CPACK_MIRELTO_SOURCE_DIR ${PROJECT_SOURCE_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MIRELTO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_REQUIRES "openssh-clients")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Shared folders belong to the system's and the shells' own packages.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses
    /usr/share/bash-completion /usr/share/bash-completion/completions /usr/share/zsh
    /usr/share/zsh/site-functions /usr/share/fish /usr/share/fish/vendor_completions.d)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/mirelto/LICENSE")

if(APPLE)
    # A Mac user unpacks the archive under /usr/local: bin/ and share/ at its top.
    set(CPACK_PACKAGE_FILE_NAME "mirelto-${PROJECT_VERSION}-macos-x86_64")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
include(CPack)
