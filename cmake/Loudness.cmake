# SferavoxLoudness: loudness and peak measurement (loudness/) over libebur128.
# Plain C++ without the framework; the processor library links it and measures
# its output with it, and the renderer can measure what it writes.
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)

add_library(SferavoxLoudness STATIC
    loudness/LoudnessMeter.cpp
    loudness/LoudnessMeter.h
)
# Hidden, as the processor library that links it: a host that loads the VST3 and
# the LV2 module into one process must not have one module's symbols bind to the
# other's.
set_target_properties(SferavoxLoudness PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN TRUE)
target_include_directories(SferavoxLoudness PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(SferavoxLoudness PRIVATE PkgConfig::EBUR128)
