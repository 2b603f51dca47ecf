# The Debian packages, made by CPack from the install rules (`cpack -G DEB` in a release tree configured
# with -DCMAKE_INSTALL_PREFIX=/usr): "quorrel" (the desktop application, install component "desktop") and
# "quorrel-service" (the maker's service, component "service"). Their dependencies are computed from the
# executables by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorrel)
set(CPACK_PACKAGE_VENDOR "The Quorrel developers")
set(CPACK_PACKAGE_CONTACT "The Quorrel developers <packages@quorrel.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own synopsis line (CPack would put one shared summary in
# front of both, so none is set).
set(QRL_DESKTOP_SYNOPSIS "find, test and serve public proxy servers")
# Debian shows the description as is: lines of at most 80 columns, counting the space Debian adds in
# front of each; "." stands for an empty line.
set(QRL_DESKTOP_DESCRIPTION
    "Quorrel collects public proxy servers from proxy-list pages, tests them in
parallel over HTTP, HTTPS, SOCKS4 and SOCKS5, judges their anonymity, keeps a
pool of every proxy seen with its check history, exports filtered lists and
serves the working pool through a local rotating proxy endpoint.
.
The package holds the desktop application (quorrel) and the same application
without a window (quorrel-headless), for scripts and headless machines.")
# The package installs where the tree was configured to (Debian's is /usr): the executables know their
# installed folder, so the two must agree.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorrel.app/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Folders and control files get the permissions Debian asks for, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# xz as Debian uses, on every core: the compression is most of the time the package takes to make.
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_THREADS 0)
# One package per install component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL desktop service)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quorrel)
set(CPACK_DEBIAN_DESKTOP_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "${QRL_DESKTOP_SYNOPSIS}\n${QRL_DESKTOP_DESCRIPTION}")
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME quorrel-service)
set(CPACK_DEBIAN_SERVICE_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "source catalogue service for Quorrel
The maker's service of Quorrel: it builds the catalogue of public proxy-list
sources that every copy of Quorrel downloads before a scan, by fetching the
curated sources, testing every proxy they list and publishing each source's
figures with a sample of verified proxies. It serves the catalogue, the update
manifest and the user guide over HTTP or HTTPS, and receives each copy's
one-time first-scan report.
.
The package holds the quorrel-service program and its systemd unit.")
include(CPack)
