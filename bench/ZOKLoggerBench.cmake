# Links the benchmark ${name} to spdlog for its comparison rows when spdlog is
# installed; without it only the system's own rows are built.
find_package(spdlog QUIET)
if(spdlog_FOUND)
  target_link_libraries(${name} PRIVATE spdlog::spdlog)
  target_compile_definitions(${name} PRIVATE BRANNOCK_BENCH_SPDLOG=1)
else()
  message(STATUS "spdlog not found: ${name} runs without the comparison")
endif()
