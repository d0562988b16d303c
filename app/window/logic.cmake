# amqp1_client_logic: what the window decides without widgets (bookkeeping lists, log lines,
# settings, time stamps); no Qt. Shared by the window and amqp1-cli, which writes the same log
# lines; included by both, so it is defined once whichever comes first.
if(NOT TARGET amqp1_client_logic)
  add_library(amqp1_client_logic STATIC ${CMAKE_CURRENT_LIST_DIR}/uDallowLogic.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/uDallowWork.cpp)
  target_include_directories(amqp1_client_logic PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(amqp1_client_logic PUBLIC zeq_amqp1)  # PeerText: cutting what the broker says
  target_compile_options(amqp1_client_logic PRIVATE ${ZEQ_WARNINGS})
endif()
