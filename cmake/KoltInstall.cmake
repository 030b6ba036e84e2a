# Installing kolt the ways users install tools. `cmake --install BUILD --prefix P` gives
#   P/bin/kolt                                  the command-line tool       (component cli)
#   P/share/man/man1/kolt.1                     its man page, from --help   (cli)
#   P/share/bash-completion/completions/kolt    bash completion, from --help (cli)
#   P/lib/libkolt.a, P/include/kolt/...         the high-level call         (dev)
#   P/lib/cmake/kolt/                           find_package(kolt) -> kolt::kolt (dev)
#   P/share/kolt/octave/                        the Octave modules and m-files (octave)
# `cpack -G DEB` in the build folder packs the same into kolt_<version>_<arch>.deb;
# the target kolt_octave_package writes kolt-<version>.tar.gz for Octave's
# `pkg install`. Included from the top-level CMakeLists.txt after every target.
#
# What to change when adding things:
#   - a gateway: one line in src/kolt/gateway/CMakeLists.txt (modules, install
#     and Octave package follow it);
#   - an m-file users call: KOLT_OCTAVE_M_FILES below;
#   - a public header: include it from src/kolt/kolt.h (what that header
#     includes, transitively, is installed; nothing else is);
#   - a library the high-level call links: nothing (found from kolt_api's links).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The m-files of matlab/ installed beside the modules. kolt_build.m builds the
# modules from a source tree, so it stays out.
set(KOLT_OCTAVE_M_FILES kolt_denoise.m kolt_denoise_frames.m kolt_thr_double.m
    private/kolt_class_scale.m private/kolt_gaussian_call.m private/kolt_option_pairs.m
    private/kolt_poisson_call.m private/kolt_poisson_options.m private/kolt_sigma_level.m
    private/kolt_unit_scale.m)

# The project's static libraries the targets link, directly or through each
# other (into `static`), and the imported targets they need (into `imported`).
function(kolt_link_closure static imported)
  set(found "")
  set(external "")
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(is_imported ${item} IMPORTED)
    if(is_imported)
      list(APPEND external ${item})
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${item} LINK_LIBRARIES)
    endif()
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${item})
    endif()
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  set(${static} ${found} PARENT_SCOPE)
  set(${imported} ${external} PARENT_SCOPE)
endfunction()

# The headers `header` (relative to src/ or the generated include folder)
# includes with "kolt/...", transitively, itself among them.
function(kolt_header_closure out header)
  set(found "")
  set(queue ${header})
  while(queue)
    list(POP_FRONT queue name)
    if(name IN_LIST found)
      continue()
    endif()
    list(APPEND found ${name})
    if(EXISTS "${PROJECT_SOURCE_DIR}/src/${name}")
      file(STRINGS "${PROJECT_SOURCE_DIR}/src/${name}" includes REGEX "^#include \"kolt/")
      list(TRANSFORM includes REPLACE "^#include \"([^\"]+)\".*$" "\\1")
      list(APPEND queue ${includes})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# --- The library: libkolt.a holds the objects of every static library of the
# high-level call, so that a caller links one library.
configure_file(${PROJECT_SOURCE_DIR}/packaging/version.h.in ${PROJECT_BINARY_DIR}/include/kolt/version.h @ONLY)
kolt_link_closure(kolt_parts kolt_imported kolt_api)
add_library(kolt_library STATIC)
foreach(part IN LISTS kolt_parts)
  target_sources(kolt_library PRIVATE $<TARGET_OBJECTS:${part}>)
endforeach()
target_link_libraries(kolt_library PRIVATE ${kolt_imported})
target_include_directories(kolt_library INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(kolt_library INTERFACE cxx_std_20)
set_target_properties(kolt_library PROPERTIES
  OUTPUT_NAME kolt
  EXPORT_NAME kolt
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
add_library(kolt::kolt ALIAS kolt_library)

# The packages behind the imported targets (PNG::PNG comes from PNG).
set(KOLT_LIBRARY_PACKAGES "")
foreach(target IN LISTS kolt_imported)
  string(REGEX REPLACE "::.*$" "" package "${target}")
  list(APPEND KOLT_LIBRARY_PACKAGES ${package})
endforeach()
list(REMOVE_DUPLICATES KOLT_LIBRARY_PACKAGES)
list(JOIN KOLT_LIBRARY_PACKAGES " " KOLT_LIBRARY_PACKAGES)

install(TARGETS kolt_library EXPORT kolt-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
kolt_header_closure(kolt_public_headers kolt/kolt.h)
foreach(header IN LISTS kolt_public_headers)
  get_filename_component(folder "${header}" DIRECTORY)
  if(EXISTS "${PROJECT_SOURCE_DIR}/src/${header}")
    set(file "${PROJECT_SOURCE_DIR}/src/${header}")
  else()
    set(file "${PROJECT_BINARY_DIR}/include/${header}")
  endif()
  install(FILES "${file}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT dev)
endforeach()

set(kolt_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kolt)
install(EXPORT kolt-targets NAMESPACE kolt:: FILE kolt-targets.cmake
        DESTINATION ${kolt_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/kolt-config.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/kolt-config.cmake INSTALL_DESTINATION ${kolt_cmake_dir})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/kolt-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kolt-config.cmake
              ${PROJECT_BINARY_DIR}/packaging/kolt-config-version.cmake
        DESTINATION ${kolt_cmake_dir} COMPONENT dev)

# --- The command-line tool, its man page and its bash completion, both made
# from the built tool's --help.
install(TARGETS kolt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
if(NOT CMAKE_CROSSCOMPILING)
  set(docs ${PROJECT_BINARY_DIR}/share)
  add_custom_command(
    OUTPUT ${docs}/man/man1/kolt.1 ${docs}/bash-completion/completions/kolt
    COMMAND ${CMAKE_COMMAND} -DKOLT=$<TARGET_FILE:kolt> -DVERSION=${PROJECT_VERSION}
            -DMAN=${docs}/man/man1/kolt.1 -DCOMPLETION=${docs}/bash-completion/completions/kolt
            -P ${PROJECT_SOURCE_DIR}/cmake/KoltHelpDocs.cmake
    DEPENDS kolt ${PROJECT_SOURCE_DIR}/cmake/KoltHelpDocs.cmake
    COMMENT "Man page and bash completion from kolt --help"
    VERBATIM)
  add_custom_target(kolt_help_docs ALL DEPENDS ${docs}/man/man1/kolt.1 ${docs}/bash-completion/completions/kolt)
  install(FILES ${docs}/man/man1/kolt.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
  install(FILES ${docs}/bash-completion/completions/kolt
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
endif()

# --- Octave: the built modules and the m-files in one folder.
set(KOLT_OCTAVE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/kolt/octave)
get_property(kolt_gateways GLOBAL PROPERTY KOLT_GATEWAYS)
set(kolt_octave_built FALSE)
foreach(name IN LISTS kolt_gateways)
  if(TARGET ${name}_octave)
    install(TARGETS ${name}_octave LIBRARY DESTINATION ${KOLT_OCTAVE_INSTALL_DIR} COMPONENT octave)
    set(kolt_octave_built TRUE)
  endif()
endforeach()
list(TRANSFORM KOLT_OCTAVE_M_FILES PREPEND ${PROJECT_SOURCE_DIR}/matlab/ OUTPUT_VARIABLE kolt_m_files)
if(kolt_octave_built)
  # Each file keeps its folder under matlab/ (private/ holds what the m-files share).
  foreach(m_file IN LISTS KOLT_OCTAVE_M_FILES)
    get_filename_component(m_folder "${m_file}" DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/matlab/${m_file}
            DESTINATION ${KOLT_OCTAVE_INSTALL_DIR}/${m_folder} COMPONENT octave)
  endforeach()
endif()

# --- The Octave package: the m-files in inst/, the gateways and the sources of
# the libraries they link in src/, with a Makefile that `pkg install` runs.
set(pkg_name kolt-${PROJECT_VERSION})
set(pkg_stage ${PROJECT_BINARY_DIR}/octave-package)
set(pkg_sources "")
set(pkg_gateway_rules "")
set(pkg_modules "")
set(pkg_libraries "")
foreach(name IN LISTS kolt_gateways)
  get_property(library GLOBAL PROPERTY KOLT_GATEWAY_${name}_LIBRARY)
  get_property(sources GLOBAL PROPERTY KOLT_GATEWAY_${name}_SOURCES)
  list(APPEND pkg_libraries ${library})
  list(APPEND pkg_sources ${sources})
  set(objects "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
    string(REGEX REPLACE "\\.[^.]+$" ".o" object "${relative}")
    list(APPEND objects ${object})
    string(APPEND pkg_gateway_rules "${object}: ${relative}\n\t$(CXX) $(KOLT_CXXFLAGS) $(OCTAVE_INCLUDES) -c $< -o $@\n")
  endforeach()
  list(JOIN objects " " objects)
  string(APPEND pkg_gateway_rules "${name}.mex: ${objects} libkolt.a\n\t$(CXX) -o $@ $^ $(MODULE_LDFLAGS)\n")
  list(APPEND pkg_modules ${name}.mex)
endforeach()
kolt_link_closure(pkg_parts pkg_imported ${pkg_libraries})
set(pkg_library_sources "")
foreach(part IN LISTS pkg_parts)
  get_target_property(sources ${part} SOURCES)
  get_target_property(folder ${part} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.(cc|cpp|cxx)$")
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${folder}")
      list(APPEND pkg_sources ${source})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
      list(APPEND pkg_library_sources ${relative})
    endif()
  endforeach()
endforeach()
file(GLOB_RECURSE pkg_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/kolt/*.h)
list(JOIN pkg_library_sources " " KOLT_PKG_LIBRARY_SOURCES)
list(JOIN pkg_modules " " KOLT_PKG_MODULES)
set(KOLT_PKG_GATEWAY_RULES "${pkg_gateway_rules}")
string(TIMESTAMP KOLT_PKG_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/octave/Makefile.in ${pkg_stage}/Makefile @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/octave/DESCRIPTION.in ${pkg_stage}/DESCRIPTION @ONLY)
# The file lists the packing script copies, relative to the source folder.
set(pkg_copies "")
foreach(file IN LISTS pkg_sources pkg_headers)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${file})
  string(APPEND pkg_copies "src/${relative}\n")
endforeach()
file(WRITE ${pkg_stage}/sources.txt "${pkg_copies}")
list(TRANSFORM KOLT_OCTAVE_M_FILES PREPEND "matlab/" OUTPUT_VARIABLE pkg_m_files)
list(JOIN pkg_m_files "\n" pkg_m_files)
file(WRITE ${pkg_stage}/inst.txt "${pkg_m_files}\n")
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/${pkg_name}.tar.gz
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DSTAGE=${pkg_stage} -DNAME=${pkg_name}
          -DOUT=${PROJECT_BINARY_DIR}/${pkg_name}.tar.gz -P ${PROJECT_SOURCE_DIR}/cmake/KoltOctavePackage.cmake
  DEPENDS ${pkg_sources} ${pkg_headers} ${kolt_m_files} ${pkg_stage}/Makefile ${pkg_stage}/DESCRIPTION
          ${pkg_stage}/sources.txt ${pkg_stage}/inst.txt ${PROJECT_SOURCE_DIR}/packaging/octave/COPYING
          ${PROJECT_SOURCE_DIR}/packaging/octave/post_install.m
          ${PROJECT_SOURCE_DIR}/cmake/KoltOctavePackage.cmake
  COMMENT "Octave package ${pkg_name}.tar.gz"
  VERBATIM)
# Built with everything where Octave is; elsewhere on request.
if(kolt_octave_built)
  add_custom_target(kolt_octave_package ALL DEPENDS ${PROJECT_BINARY_DIR}/${pkg_name}.tar.gz)
else()
  add_custom_target(kolt_octave_package DEPENDS ${PROJECT_BINARY_DIR}/${pkg_name}.tar.gz)
endif()

# --- The Debian package: what `cmake --install` puts under /usr, with the
# shared libraries it needs declared by dpkg-shlibdeps (package dpkg-dev).
set(KOLT_PACKAGE_MAINTAINER "kolt developers <kolt@localhost>" CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_NAME kolt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KOLT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image denoiser by block matching and collaborative filtering")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"kolt removes white Gaussian noise from grey-scale and colour images (PNG,
TIFF, PGM, PPM) by block matching and collaborative filtering in a
three-dimensional transform domain. The package holds the command-line tool
kolt with its man page and bash completion, the C++ library with its headers
and CMake package (find_package(kolt)), and the GNU Octave modules in
/usr/share/kolt/octave.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "octave, libpng-dev, libtiff-dev")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
