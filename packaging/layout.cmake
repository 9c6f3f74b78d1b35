# Runs in CPack once the files to package are staged: each distribution's own
# places and files, on top of what `cmake --install` puts down.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(CPACK_GENERATOR STREQUAL "DEB")
    # Debian keeps a changelog beside the copyright file, and the zsh completions
    # of packages in a folder of its own.
    execute_process(COMMAND gzip -9 -n -c "${CPACK_MIRELTO_SOURCE_DIR}/packaging/changelog"
        OUTPUT_FILE "${staged}/share/doc/mirelto/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
    file(MAKE_DIRECTORY "${staged}/share/zsh/vendor-completions")
    file(RENAME "${staged}/share/zsh/site-functions/_mirelto" "${staged}/share/zsh/vendor-completions/_mirelto")
    file(REMOVE_RECURSE "${staged}/share/zsh/site-functions")
elseif(CPACK_GENERATOR STREQUAL "RPM")
    # Fedora keeps licences in a folder of their own.
    file(COPY "${CPACK_MIRELTO_SOURCE_DIR}/LICENSE" DESTINATION "${staged}/share/licenses/mirelto")
endif()
