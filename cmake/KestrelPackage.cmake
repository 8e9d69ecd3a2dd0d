# The Debian package, made by CPack's DEB generator from the install rules (the plugin into libpurple's plugin
# folder, the protocol icons into Pidgin's pixmaps). scripts/package builds it; `cpack -G DEB` in a build folder too.
# Stand-in: the project has no contact address yet, so the Maintainer field names a reserved (.invalid) one.
set(KESTREL_PACKAGE_MAINTAINER "The kestrel developers <kestrel@users.noreply.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
# The Debian revision of this packaging; the package's version is the project's, then "-" and this.
set(KESTREL_PACKAGE_RELEASE 1)

# Folders made on the way to an installed file are world-readable whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTREL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps turns the libraries the plugin links into the Depends field.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_ENHANCES "pidgin, finch, bitlbee-libpurple")
# gdk-pixbuf reads WebP only with this loader: without it stickers are not shown inline.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "webp-pixbuf-loader")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The first line is the synopsis, the rest the extended description (CPack indents it for the control file).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "WhatsApp protocol plugin for libpurple (Pidgin, Finch, BitlBee)
kestrel adds the protocol \"WhatsApp (kestrel)\" to libpurple clients. An
account links itself to a WhatsApp account as a companion device, by QR code
or by pairing code, and then offers one-to-one and group chats, attachments,
presence, typing notices, receipts, profile pictures, contacts and groups.
.
The package installs the plugin into libpurple's plugin folder, where Pidgin,
Finch and BitlBee load it, and the protocol icons where Pidgin looks for them.")

# The copyright file and the changelog Debian asks of every package.
set(KESTREL_PACKAGE_DOCDIR share/doc/kestrel)
string(TIMESTAMP KESTREL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/changelog.in ${CMAKE_BINARY_DIR}/package/changelog.Debian @ONLY)
# The changelog changes only when the project is configured, so it is compressed then (-n: no name or time inside).
execute_process(COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/package/changelog.Debian
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz
        DESTINATION ${KESTREL_PACKAGE_DOCDIR})

include(CPack)
