# The hypervisor program (the client rows' masters), its start and stop, and the process
# and folder helpers of the etcd rows come from the tests' support.
target_link_libraries(${name} PRIVATE BrannockTestSupport)
add_dependencies(${name} ZOKHypervisor)
# Compares with LMDB, when its headers and library are installed.
find_path(LMDB_HEADERS lmdb.h)
find_library(LMDB_LIBRARY lmdb)
if(LMDB_HEADERS AND LMDB_LIBRARY)
  target_include_directories(${name} SYSTEM PRIVATE ${LMDB_HEADERS})
  target_link_libraries(${name} PRIVATE ${LMDB_LIBRARY})
  target_compile_definitions(${name} PRIVATE ZOK_BENCH_LMDB=1)
else()
  message(STATUS "LMDB not found: ${name} runs without the comparison")
endif()
