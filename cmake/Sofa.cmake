# SferavoxSofa: the SOFA reader (sofa/), plain C++ over netCDF-C, filling the
# HRIR record (design/).
find_package(netCDF CONFIG REQUIRED)

add_library(SferavoxSofa STATIC
    sofa/SofaHeadphones.cpp
    sofa/SofaHeadphones.h
    sofa/SofaReader.cpp
    sofa/SofaReader.h
)
target_include_directories(SferavoxSofa PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(SferavoxSofa PUBLIC SferavoxDesign PRIVATE netCDF::netcdf ${CMAKE_DL_LIBS})

# The reader helper readSofaFile starts for each read. It is looked for beside the
# binary that holds the reader code, so every such binary gets a copy.
add_executable(sferavox-sofa-reader sofa/SofaReaderMain.cpp)
target_link_libraries(sferavox-sofa-reader PRIVATE SferavoxSofa)
function(sferavox_place_sofa_reader target)
    add_dependencies(${target} sferavox-sofa-reader)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:sferavox-sofa-reader> $<TARGET_FILE_DIR:${target}>/
        VERBATIM)
endfunction()
