tollvane_fuzzer(fuzz_usb_descriptors
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb_descriptor_fuzzer.cpp
  LIBS tollvane_usb)
