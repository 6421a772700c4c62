# ms-sim's master and game servers: the mock world of ms-sim and of the
# tests on loopback. Included by tools/ and by tests/support (which needs it
# when the tools are not built).
include_guard(GLOBAL)
find_package(Threads REQUIRED)
add_library(ms_sim_core STATIC ${CMAKE_CURRENT_LIST_DIR}/game_servers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mock_master.cpp ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp)
target_include_directories(ms_sim_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ms_sim_core PUBLIC ms_client_protocol ms_client_heartbeat
  Threads::Threads)
ms_client_warnings(ms_sim_core)
