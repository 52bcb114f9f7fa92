add_executable(driver_bench ${CMAKE_CURRENT_LIST_DIR}/driver_bench.cpp)
target_link_libraries(driver_bench PRIVATE tessera_driver tessera_engine benchmark::benchmark
                      Threads::Threads)
target_include_directories(driver_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(driver_bench PRIVATE TESSERA_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(driver_bench orvcryptd)
