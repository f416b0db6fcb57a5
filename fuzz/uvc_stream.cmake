tollvane_fuzzer(fuzz_uvc_payload
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uvc_payload_fuzzer.cpp
  LIBS tollvane_uvc_stream)
