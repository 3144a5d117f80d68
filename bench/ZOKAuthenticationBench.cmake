# The test CAS server, the hypervisor program and its tools come from the tests' support.
target_link_libraries(${name} PRIVATE BrannockTestSupport)
add_dependencies(${name} ZOKHypervisor)
