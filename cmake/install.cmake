# What `cmake --install` lays out under the prefix: bin/velnor (host/CMakeLists.txt), the page
# with the npm packages it runs on, the desktop entry for ssh:// links, the manual page and the
# licence texts; and the Debian package made of exactly that (CPack, scripts/package.sh).
include(GNUInstallDirs)

# velnor finds its page from its own place, so both stay relative to the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_DATADIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_DATADIR must be relative: velnor finds its page from its own place")
endif()
set(VELNOR_INSTALL_WEBDIR "${CMAKE_INSTALL_DATADIR}/velnor/web")
set(VELNOR_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/velnor")

set(VELNOR_PACKAGE_MAINTAINER "Velnor maintainers <maintainers@users.noreply.c-seed-d324ed0f.example>"
    CACHE STRING "Maintainer field of the Debian package")

# The page itself; tools of its development (package files, lint settings) stay behind.
install(DIRECTORY web/ DESTINATION ${VELNOR_INSTALL_WEBDIR}
        PATTERN node_modules EXCLUDE
        PATTERN "package*.json" EXCLUDE
        PATTERN "eslint.config.*" EXCLUDE
        PATTERN ".*" EXCLUDE)
install(FILES desktop/velnor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# At install time: the runtime npm packages as the lock pins them, the copyright file with their
# licences, and the compressed manual page and changelog (compressed as Debian wants them).
set(velnor_package_dir "${PROJECT_BINARY_DIR}/package")
string(TIMESTAMP velnor_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/package/changelog.in "${velnor_package_dir}/changelog" @ONLY)
configure_file(docs/velnor.1 "${velnor_package_dir}/velnor.1" @ONLY)
install(CODE "
  include(\"${PROJECT_SOURCE_DIR}/cmake/web_runtime.cmake\")
  velnor_install_web_runtime(\"${PROJECT_SOURCE_DIR}/web\" \"${VELNOR_INSTALL_WEBDIR}\")
  velnor_install_copyright(\"${PROJECT_SOURCE_DIR}/web\" \"${PROJECT_SOURCE_DIR}/cmake/package/copyright.in\"
                           \"${VELNOR_INSTALL_WEBDIR}\" \"${VELNOR_INSTALL_DOCDIR}\" \"${velnor_package_dir}\")
  velnor_install_gzipped(\"${velnor_package_dir}/velnor.1\" \"${CMAKE_INSTALL_MANDIR}/man1\" \"${velnor_package_dir}\")
  velnor_install_gzipped(\"${velnor_package_dir}/changelog\" \"${VELNOR_INSTALL_DOCDIR}\" \"${velnor_package_dir}\")
")

# The Debian package: version from project(), Depends from the libraries the binary links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnor)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VELNOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH terminal served as a web page on this machine")
set(CPACK_PACKAGE_DESCRIPTION "velnor serves its page on 127.0.0.1 to a browser on the same machine
and gives it interactive SSH shells (also through jump hosts), first-use trust
of host keys, SFTP file work and transfers, remote commands, Ed25519 keys, an
encrypted secure store and raw TCP sockets. Started by hand, it prints the
address to open; it runs no service.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELNOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
