# The engine as a library for other programs, and everything `cmake --install`
# puts in place: the binary, libquillarch.a and libquillarch.so (with its
# soname), the header, quillarch.pc, the man page and bash completion. Also
# the uninstall target, the Debian package (cpack) and the version texts the
# engine reports.
include(GNUInstallDirs)

# The engine's objects serve the executable, the static library and the
# shared one: built once, position-independent. Direct calls inside the shared
# library (no interposition) keep it as fast as the static one.
set_target_properties(quillarch_engine PROPERTIES POSITION_INDEPENDENT_CODE ON OUTPUT_NAME quillarch)
target_compile_options(quillarch_engine PRIVATE -fno-semantic-interposition)
target_compile_definitions(quillarch_engine PRIVATE
  QUILLARCH_VERSION="${PROJECT_VERSION}" QUILLARCH_BZIP2_BUILT="$<IF:$<BOOL:${BZIP2_VERSION}>,${BZIP2_VERSION},${BZIP2_VERSION_STRING}>")

# libquillarch.so: the whole static engine, exporting only quillarch_*.
add_library(quillarch_shared SHARED src/engine/exports.map)
target_link_libraries(quillarch_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quillarch_engine>")
target_link_options(quillarch_shared PRIVATE
  "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/engine/exports.map")
set_target_properties(quillarch_shared PROPERTIES
  OUTPUT_NAME quillarch LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/engine/exports.map")

install(TARGETS quillarch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quillarch_engine ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS quillarch_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/quillarch.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES doc/quillarch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/quillarch.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quillarch)

# What a static link of libquillarch.a needs besides it (pkg-config --static).
set(QUILLARCH_PC_LIBS_PRIVATE "-larchive -lzstd -llz4 -llzma -lbz2 -lz -lstdc++ -lm -lpthread -ldl")
if(QUILLARCH_HAVE_ISAL)
  string(PREPEND QUILLARCH_PC_LIBS_PRIVATE "-lisal ")
endif()

# quillarch.pc names the prefix the files are installed under, which is known
# only at install time (`cmake --install --prefix`, cpack's /usr).
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(QUILLARCH_PC_LIBS_PRIVATE \"${QUILLARCH_PC_LIBS_PRIVATE}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/quillarch.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/quillarch.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/quillarch.pc\")
")

# `cmake --build build --target uninstall` removes what the last install put
# in place (install_manifest.txt).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/uninstall.cmake)

# `cpack` in the build directory: quillarch_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillarch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "universal uncompress: list, extract, test, cat and search inside archives")
set(CPACK_PACKAGE_DESCRIPTION
  "quillarch lists, safely extracts, tests, cats and searches the entries of zip, tar, gzip, bzip2, xz, zstd, lz4 and every format libarchive reads, descending into nested archives, guarded against decompression bombs. The package also carries the engine as a C library (libquillarch, quillarch.h, quillarch.pc).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quillarch developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "arj, unar, bash-completion")
# The brotli decoder is loaded at run time, for brotli container slices.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libbrotli1")
include(CPack)
