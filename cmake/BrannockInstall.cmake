# cmake --install: the libraries, the programs of programs/, the public headers, a CMake
# package (find_package(Brannock) gives Brannock::Brannock) and brannock.pc. Installed
# programs and libraries find each other by a run path relative to where they lie, so that
# no LD_LIBRARY_PATH is needed and the installed tree can move.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/BrannockPublicHeaders.cmake)

set(BRANNOCK_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/brannock)
set(BRANNOCK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Brannock)
set(BRANNOCK_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/brannock/examples)
set(BRANNOCK_EXAMPLE_PROGRAMS_DIR ${CMAKE_INSTALL_LIBEXECDIR}/brannock)

# "$ORIGIN" followed by the way from an installed folder to the library folder.
function(brannock_install_rpath target folder)
  file(RELATIVE_PATH way /prefix/${folder} /prefix/${CMAKE_INSTALL_LIBDIR})
  if(way)
    set(way "/${way}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN${way}")
endfunction()

function(brannock_install_program target folder)
  brannock_install_rpath(${target} ${folder})
  install(TARGETS ${target} RUNTIME DESTINATION ${folder})
endfunction()

# The public headers, from one folder once installed (the tree's folders while built).
foreach(target Brannock VEXZarvo)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${BRANNOCK_INCLUDE_SUBDIR}>)
endforeach()
target_compile_features(Brannock INTERFACE cxx_std_20)
install(FILES ${BRANNOCK_PUBLIC_HEADERS} DESTINATION ${BRANNOCK_INCLUDE_SUBDIR})

foreach(target Brannock VEXZarvo ZOKEvents)
  brannock_install_rpath(${target} ${CMAKE_INSTALL_LIBDIR})
endforeach()
install(TARGETS Brannock VEXZarvo EXPORT BrannockTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Loaded by name at run time, beside the library that loads it.
install(TARGETS ZOKEvents LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT BrannockTargets NAMESPACE Brannock:: DESTINATION ${BRANNOCK_CMAKE_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/BrannockConfig.cmake.in ${CMAKE_BINARY_DIR}/BrannockConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/BrannockConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/BrannockConfig.cmake ${CMAKE_BINARY_DIR}/BrannockConfigVersion.cmake
  DESTINATION ${BRANNOCK_CMAKE_DIR})

file(RELATIVE_PATH BRANNOCK_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" BRANNOCK_PC_PREFIX "${BRANNOCK_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brannock.pc.in ${CMAKE_BINARY_DIR}/brannock.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/brannock.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Every program that a folder of programs/ builds.
foreach(pdir ${BRANNOCK_PROGRAM_DIRS})
  get_property(targets DIRECTORY ${pdir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      brannock_install_program(${target} ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endforeach()

# The examples: their programs (which the demo runs), and their sources with the demo, to be
# read and built against the installed package.
get_property(example_targets DIRECTORY ${CMAKE_SOURCE_DIR}/examples PROPERTY BUILDSYSTEM_TARGETS)
foreach(target ${example_targets})
  brannock_install_program(${target} ${BRANNOCK_EXAMPLE_PROGRAMS_DIR})
endforeach()
file(GLOB example_sources ${CMAKE_SOURCE_DIR}/examples/*.cpp ${CMAKE_SOURCE_DIR}/examples/*.h)
install(FILES ${example_sources} ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt DESTINATION ${BRANNOCK_EXAMPLES_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/demo.sh ${CMAKE_SOURCE_DIR}/examples/demo-grid.sh
                 ${CMAKE_SOURCE_DIR}/examples/demo-graph.py ${CMAKE_SOURCE_DIR}/examples/zok_ask.py DESTINATION ${BRANNOCK_EXAMPLES_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/demo-lib.sh DESTINATION ${BRANNOCK_EXAMPLES_DIR})
