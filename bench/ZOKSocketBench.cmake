# The comparison rows need libzmq; without it only the engine's own rows are built.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ZMQ QUIET IMPORTED_TARGET libzmq)
endif()
if(ZMQ_FOUND)
  target_link_libraries(${name} PRIVATE PkgConfig::ZMQ)
  target_compile_definitions(${name} PRIVATE BRANNOCK_BENCH_ZMQ=1)
endif()
