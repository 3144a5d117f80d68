# Links the benchmark ${name} to libzmq for its comparison rows when libzmq is
# installed; without it only the system's own rows are built.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ZMQ QUIET IMPORTED_TARGET libzmq)
endif()
if(ZMQ_FOUND)
  target_link_libraries(${name} PRIVATE PkgConfig::ZMQ)
  target_compile_definitions(${name} PRIVATE BRANNOCK_BENCH_ZMQ=1)
endif()
