tollvane_fuzzer(fuzz_bmp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bmp_fuzzer.cpp LIBS tollvane_imaging)
tollvane_fuzzer(fuzz_ppm SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ppm_fuzzer.cpp LIBS tollvane_imaging)
