# Removes what an install of mirelto into PREFIX put down, as the manifest that the
# install wrote there lists, and the tool's own folder (DOCDIR) once it is empty.
# Folders that were there before, or that other programs share (bin, share/man,
# the shells' completion folders), stay.
#   cmake -D PREFIX=/usr/local [-D DOCDIR=share/doc/mirelto] -P packaging/uninstall.cmake
if(NOT DEFINED PREFIX)
    message(FATAL_ERROR "usage: cmake -D PREFIX=/usr/local -P uninstall.cmake")
endif()
if(NOT DEFINED DOCDIR)
    set(DOCDIR share/doc/mirelto)
endif()
set(folder "${PREFIX}/${DOCDIR}")
set(manifest "${folder}/installed-files")
if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "no install of mirelto under ${PREFIX}: ${manifest} is missing")
endif()
file(STRINGS "${manifest}" installed)
foreach(file IN LISTS installed)
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
        file(REMOVE "${file}")
        message(STATUS "removed ${file}")
    endif()
endforeach()
file(REMOVE "${manifest}")
file(GLOB left "${folder}/*")
if(NOT left AND IS_DIRECTORY "${folder}")
    file(REMOVE_RECURSE "${folder}")
    message(STATUS "removed ${folder}")
endif()
