# The installed layout and the Debian package (`make deb`, through CPack):
# the programs, the platform library for service authors (headers, static
# libraries, a CMake package and a pkg-config file), man pages, shell
# completions, systemd units and the docs. Included last by the top-level
# CMakeLists.txt, once every target exists. Paths in the units and the
# pkg-config file come from CMAKE_INSTALL_PREFIX at configure time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Programs. ipcd is a per-user daemon as often as a system one, so it goes
# where users' PATH finds it.
install(TARGETS ipcq ipcctl ipcd ipcd-demo ipcd-run ipcparcel-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The platform library. In the tree its headers are included as "Parcel.h";
# installed they live in include/ipc/ and are included as <ipc/Parcel.h>.
file(GLOB IPC_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/*.h)
install(FILES ${IPC_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ipc)
# The source dir is the include path in the build tree only; the exported
# targets get the installed one (INCLUDES DESTINATION below).
set_target_properties(ipcparcel PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/platform>"
  EXPORT_NAME parcel)
set_target_properties(ipctransport PROPERTIES EXPORT_NAME transport)
# The transport's wire codec: linked, its headers internal.
set_target_properties(ipcwire PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform/wire>"
  EXPORT_NAME wire)
set_target_properties(ipcplatform PROPERTIES EXPORT_NAME platform)
install(TARGETS ipcparcel ipcwire ipctransport ipcplatform EXPORT ipcplatformTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(IPC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ipcplatform)
install(EXPORT ipcplatformTargets NAMESPACE ipc:: DESTINATION ${IPC_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ipcplatformConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ipcplatformConfig.cmake
  INSTALL_DESTINATION ${IPC_CMAKE_PACKAGE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ipcplatformConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ipcplatformConfig.cmake
              ${PROJECT_BINARY_DIR}/ipcplatformConfigVersion.cmake
        DESTINATION ${IPC_CMAKE_PACKAGE_DIR})

foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(IPC_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(IPC_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ipcplatform.pc.in ${PROJECT_BINARY_DIR}/ipcplatform.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ipcplatform.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Man pages and docs name the installed paths of this prefix: the sources
# say /usr/share/doc/ipcq and /usr/include/ipc, as a package has them.
function(ipc_with_prefix_paths source output)
  file(READ ${source} text)
  string(REPLACE "/usr/share/doc/ipcq" "${CMAKE_INSTALL_FULL_DOCDIR}" text "${text}")
  string(REPLACE "/usr/include/ipc" "${CMAKE_INSTALL_FULL_INCLUDEDIR}/ipc" text "${text}")
  # Written only when it changed, so nothing rebuilds on every configure.
  file(WRITE ${output}.new "${text}")
  configure_file(${output}.new ${output} COPYONLY)
endfunction()

# Man pages, compressed as Debian installs them.
set(IPC_MAN_PAGES ipcq.1 ipcctl.1 ipcd.8 ipcd-demo.1 ipcd-run.1 ipcparcel.1)
find_program(IPC_GZIP gzip)
set(IPC_MAN_OUTPUTS)
foreach(page ${IPC_MAN_PAGES})
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  set(source ${PROJECT_BINARY_DIR}/man/${page})
  ipc_with_prefix_paths(${PROJECT_SOURCE_DIR}/docs/${page} ${source})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page})
  if(IPC_GZIP)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${IPC_GZIP} ${source} ${output}
      DEPENDS ${source} VERBATIM)
    list(APPEND IPC_MAN_OUTPUTS ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
add_custom_target(man-pages ALL DEPENDS ${IPC_MAN_OUTPUTS})

# Shell completions for ipcq, ipcctl, ipcd, ipcd-run and ipcparcel, each where its
# shell looks for vendor completions: bash-completion and fish search
# PREFIX/share for /usr, /usr/local and ~/.local alike. zsh has Debian's own
# dir under /usr and site-functions elsewhere (in a default zsh's fpath for
# /usr/local; a home prefix needs one fpath line, see README);
# -DIPC_ZSH_COMPLETION_DIR=... overrides.
set(IPC_ZSH_COMPLETION_DIR "" CACHE STRING "Where the zsh completions go (empty: from the prefix)")
set(IPC_ZSH_DIR ${IPC_ZSH_COMPLETION_DIR})
if(NOT IPC_ZSH_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(IPC_ZSH_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(IPC_ZSH_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
endif()
foreach(program ipcq ipcctl ipcd ipcd-run ipcparcel)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${program}.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  install(FILES ${PROJECT_SOURCE_DIR}/completions/_${program} DESTINATION ${IPC_ZSH_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${program}.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endforeach()

# The Wireshark dissector for `ipcctl capture` files. Wireshark loads Lua
# plugins from LIBDIR/wireshark/plugins: with prefix /usr and the multiarch
# libdir that is its global folder, with ~/.local its personal one.
install(FILES ${PROJECT_SOURCE_DIR}/ipcctl/wireshark/ipcctl.lua
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)

# systemd units: the system daemon with its socket, and the per-user pair.
# The user manager searches /usr/lib/systemd/user for a package, and
# PREFIX/share/systemd/user for /usr/local and ~/.local (XDG data dirs);
# -DIPC_SYSTEMD_USER_DIR=... overrides.
set(IPC_SYSTEMD_SYSTEM_DIR lib/systemd/system CACHE STRING "Where system units go")
set(IPC_SYSTEMD_USER_DIR "" CACHE STRING "Where user units go (empty: from the prefix)")
set(IPC_USER_UNIT_DIR ${IPC_SYSTEMD_USER_DIR})
if(NOT IPC_USER_UNIT_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(IPC_USER_UNIT_DIR lib/systemd/user)
  else()
    set(IPC_USER_UNIT_DIR ${CMAKE_INSTALL_DATADIR}/systemd/user)
  endif()
endif()
# The services name the installed ipcd.
foreach(unit ipcd.service user/ipcd.service)
  configure_file(${PROJECT_SOURCE_DIR}/systemd/${unit}.in ${PROJECT_BINARY_DIR}/systemd/${unit}
    @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/systemd/ipcd.service ${PROJECT_SOURCE_DIR}/systemd/ipcd.socket
        DESTINATION ${IPC_SYSTEMD_SYSTEM_DIR})
install(FILES ${PROJECT_BINARY_DIR}/systemd/user/ipcd.service
              ${PROJECT_SOURCE_DIR}/systemd/user/ipcd.socket
        DESTINATION ${IPC_USER_UNIT_DIR})

# The licence, and Debian's copyright file made from it (the licence text
# indented one blank, an empty line as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE IPC_LICENSE)
string(REGEX REPLACE "^.*(Permission is hereby)" "\\1" IPC_LICENSE_BODY "${IPC_LICENSE}")
string(REGEX REPLACE "\n+$" "" IPC_LICENSE_BODY "${IPC_LICENSE_BODY}")
string(REPLACE "\n\n" "\n.\n" IPC_LICENSE_BODY "${IPC_LICENSE_BODY}")
string(REPLACE "\n" "\n " IPC_LICENSE_BODY " ${IPC_LICENSE_BODY}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ipcq

Files: *
Copyright: 2026 ipcq developers
License: Expat

License: Expat
${IPC_LICENSE_BODY}
")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's changelog, compressed as Debian wants it (-n: no name or
# time stamp, so the package builds the same twice), and the reasons for
# the lintian tags we keep on purpose, for a /usr install only.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/cmake/deb/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/deb/changelog VERBATIM)
add_custom_target(changelog DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ipcq)
endif()

# Docs and the example service.
set(IPC_DOCS)
foreach(doc README.md docs/writing-a-service.md docs/ipcd.md docs/wire-format.md docs/capture.md)
  get_filename_component(name ${doc} NAME)
  ipc_with_prefix_paths(${PROJECT_SOURCE_DIR}/${doc} ${PROJECT_BINARY_DIR}/doc/${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${doc})
  list(APPEND IPC_DOCS ${PROJECT_BINARY_DIR}/doc/${name})
endforeach()
install(FILES ${IPC_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Everything the install rules need, without the tests: `make deb` and
# `make install` build this target only.
add_custom_target(installables)
add_dependencies(installables changelog ipcq ipcctl ipcd ipcd-demo ipcd-run ipcparcel-tool ipcparcel ipcwire ipctransport
  man-pages)

# The install tests stage this tree's install (DESTDIR) and run ipcd-run.
if(TARGET install_tests)
  if(IPC_SANITIZE OR IPC_TSAN)
    set(IPC_SANITIZED 1)
  else()
    set(IPC_SANITIZED 0)
  endif()
  target_compile_definitions(install_tests PRIVATE
    IPCD_RUN_PATH="$<TARGET_FILE:ipcd-run>"
    BINARY_DIR="${PROJECT_BINARY_DIR}"
    CMAKE_COMMAND_PATH="${CMAKE_COMMAND}"
    CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    IPC_SANITIZED=${IPC_SANITIZED}
    IPC_VERSION="${PROJECT_VERSION}"
    IPC_USER_UNIT_DIR="${IPC_USER_UNIT_DIR}"
    IPC_ZSH_DIR="${IPC_ZSH_DIR}"
    IPC_INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}"
    IPC_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    IPC_INSTALL_FULL_BINDIR="${CMAKE_INSTALL_FULL_BINDIR}")
  add_dependencies(install_tests installables)
endif()

# The Debian package: one package with the programs, the library and the docs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ipcq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ipcq developers <ipcq@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service-IPC client, service manager and platform library")
# Lines of at most 80 columns: the control file keeps them as written.
set(CPACK_PACKAGE_DESCRIPTION
  "ipcq lists, checks and calls services registered with the ipcd service
manager; ipcd keeps the registry of service names; ipcctl shows who holds
each name, waits for names and monitors or captures the transactions services
receive (with a Wireshark dissector); ipcd-run runs a command against a
private ipcd; ipcd-demo serves a few demo services. Includes the
platform library (static, with headers, a CMake package and a pkg-config
file) for writing services, man pages, shell completions and systemd units.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
find_program(IPC_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(IPC_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
