tollvane_fuzzer(fuzz_ipc_message
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ipc_message_fuzzer.cpp
  LIBS tollvane_ipc)
