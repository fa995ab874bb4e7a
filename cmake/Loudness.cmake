# SferavoxLoudness: loudness and peak measurement (loudness/) over libebur128.
# Plain C++ without the framework; the processor library links it and measures
# its output with it, and the renderer can measure what it writes.
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)

add_library(SferavoxLoudness STATIC
    loudness/LoudnessMeter.cpp
    loudness/LoudnessMeter.h
)
target_include_directories(SferavoxLoudness PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(SferavoxLoudness PRIVATE PkgConfig::EBUR128)
