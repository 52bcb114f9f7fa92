add_executable(create_bench ${CMAKE_CURRENT_LIST_DIR}/create_bench.cpp)
target_link_libraries(create_bench PRIVATE tessera_engine benchmark::benchmark Threads::Threads)
