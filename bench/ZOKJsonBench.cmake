# Reads and writes the same documents with RapidJSON, when its headers are installed.
find_path(RAPIDJSON_HEADERS rapidjson/document.h)
if(RAPIDJSON_HEADERS)
  target_include_directories(${name} SYSTEM PRIVATE ${RAPIDJSON_HEADERS})
  target_compile_definitions(${name} PRIVATE ZOK_BENCH_RAPIDJSON=1)
else()
  message(STATUS "RapidJSON headers not found: ${name} runs without the comparison")
endif()
