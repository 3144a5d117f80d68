include(${CMAKE_CURRENT_LIST_DIR}/ZmqComparison.cmake)
