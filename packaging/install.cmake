# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in place, and the Debian package CPack makes of
# it (scripts/package.sh). The build tree keeps bin/server; installed, the
# program is /usr/sbin/tidewatch.
#
# CPack rather than dpkg-buildpackage: the install rules above are needed
# for `cmake --install` anyway, and CPack turns those same rules into the
# package, with Depends from dpkg-shlibdeps and the debug symbols split off,
# without a second build description (debian/rules) to keep in step.
include(GNUInstallDirs)

set(packagingDir ${CMAKE_CURRENT_LIST_DIR})

install(PROGRAMS $<TARGET_FILE:server> DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME tidewatch)
# The unit names the program by its installed path, known only at install
# time (a package installs under /usr, a hand install under /usr/local);
# PREFIX/lib/systemd/system is where systemd looks for units in either.
install(CODE "set(unitTemplate \"${packagingDir}/tidewatch.service.in\")
  set(unitStaging \"${CMAKE_BINARY_DIR}/unit-staging\")")
install(CODE [[
  file(READ "${unitTemplate}" unit)
  string(REPLACE "@SBINDIR@" "${CMAKE_INSTALL_PREFIX}/sbin" unit "${unit}")
  set(staged "${unitStaging}/tidewatch.service")
  file(WRITE "${staged}" "${unit}")
  file(INSTALL "${staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
# The settings file's template, which postinst copies to /etc/tidewatch/.
install(FILES ${packagingDir}/tidewatch.env DESTINATION ${CMAKE_INSTALL_DATADIR}/tidewatch)
# An example for certbot's renewal hooks (docs/OPERATIONS.md).
install(PROGRAMS ${packagingDir}/certbot-deploy-hook DESTINATION ${CMAKE_INSTALL_DATADIR}/tidewatch)
# The README (the ticket API, settings, signals), the operator's guide and
# the one table of limits.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/OPERATIONS.md ${CMAKE_SOURCE_DIR}/docs/LIMITS.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${packagingDir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The OpenSSL linked in, for the package's version: Debian's version of the
# source package when the build recorded it (scripts/openssl.sh), else the
# upstream version. apt's security updates never reach a static copy, so the
# version must say which one it is.
set(embeddedOpenssl ${OPENSSL_VERSION})
if(EXISTS ${OPENSSL_ROOT_DIR}/.debian-version)
  file(STRINGS ${OPENSSL_ROOT_DIR}/.debian-version embeddedOpenssl LIMIT_COUNT 1)
endif()
# "3.5.7-1~deb13u2" -> "3.5.7.1~deb13u2": no hyphen inside our upstream part.
set(embeddedOpensslSource ${embeddedOpenssl})
string(REPLACE "-" "." embeddedOpenssl "${embeddedOpenssl}")
set(TIDEWATCH_EMBEDDED_OPENSSL ${embeddedOpenssl} CACHE INTERNAL "")

# Who the package names as its maintainer, in the control file and the
# changelog's newest entry. scripts/package.sh sets it from MAINTAINER, or
# from DEBFULLNAME and DEBEMAIL as Debian's tools do.
set(TIDEWATCH_MAINTAINER "tidewatch maintainers <tidewatch@example.org>" CACHE STRING
  "the package's maintainer, \"Name <address>\"")

# The changelog (a native package's, so changelog.gz): packaging/changelog
# holds the releases, and each build puts an entry for the version it makes
# on top, since that version names the OpenSSL linked in. Dated at configure
# time (SOURCE_DATE_EPOCH, when set, fixes it).
string(TIMESTAMP changelogDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ ${packagingDir}/changelog releases)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog
  "tidewatch (${PROJECT_VERSION}+ossl${embeddedOpenssl}) bookworm; urgency=medium\n\n"
  "  * Built with OpenSSL ${embeddedOpensslSource} linked in.\n\n"
  " -- ${TIDEWATCH_MAINTAINER}  ${changelogDate}\n\n"
  "${releases}")
# Debian wants both compressed with gzip -9n (no name, no time stamp, so the
# same input makes the same bytes).
install(CODE "set(gzipInputs \"${CMAKE_BINARY_DIR}/packaging/changelog;${packagingDir}/tidewatch.8\")
  set(gzipNames \"changelog.gz;tidewatch.8.gz\")
  set(gzipDirs \"${CMAKE_INSTALL_DOCDIR};${CMAKE_INSTALL_MANDIR}/man8\")
  set(gzipStaging \"${CMAKE_BINARY_DIR}/gzip-staging\")")
install(CODE [[
  file(MAKE_DIRECTORY "${gzipStaging}")
  foreach(input name dir IN ZIP_LISTS gzipInputs gzipNames gzipDirs)
    execute_process(COMMAND gzip -9n -c "${input}" OUTPUT_FILE "${gzipStaging}/${name}"
      COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL "${gzipStaging}/${name}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${dir}"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewatch)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}+ossl${embeddedOpenssl}")
set(CPACK_PACKAGE_CONTACT "${TIDEWATCH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTPS service for work tickets and a packet capture's status")
set(CPACK_PACKAGE_DESCRIPTION "Takes write-only work tickets from one administrator and publishes the
state of a packet capture: a status page and a range-capable download.
TLS 1.3 only, HTTP/1.1 and HTTP/2. Tickets are kept in memory only: a
restart loses them. OpenSSL ${OPENSSL_VERSION} is linked in statically.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the binary itself: dpkg-shlibdeps reads its NEEDED entries
# and the symbol versions it uses against the shared libraries' symbols
# files (libnghttp2-14, libstdc++6, libgcc-s1, libc6). OpenSSL is static and
# needs nothing. adduser: the maintainer scripts create the system user;
# procps: the unit reloads with /bin/kill.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
# The installed binary is stripped; its debug symbols go to a separate
# tidewatch-dbgsym package (found through the build id).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packagingDir}/postinst ${packagingDir}/prerm ${packagingDir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit's path to the program is worked out from the install prefix, so
# it must be the real one (/usr), the staging directory going in DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
