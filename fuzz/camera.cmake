tollvane_fuzzer(fuzz_uvc_descriptors
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uvc_descriptor_fuzzer.cpp
  LIBS tollvane_uvc_camera)
