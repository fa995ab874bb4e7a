# SferavoxEngine: the DSP core (engine/): what runs on the audio thread and the
# plain data it plays. Plain C++ without the framework; runs and is tested
# headless, block by block. It designs nothing: custom sets come through the
# CustomFilterSource that SferavoxDesign implements.
find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)

if(SFERAVOX_FFT STREQUAL "FFTW")
    pkg_check_modules(FFTW3F IMPORTED_TARGET fftw3f)
    # The threads library brings the switch that makes FFTW's planner thread-safe.
    find_library(FFTW3F_THREADS_LIBRARY fftw3f_threads)
    if(NOT FFTW3F_FOUND OR NOT FFTW3F_THREADS_LIBRARY)
        message(WARNING "fftw3f (with fftw3f_threads) not found: the audio path falls back to KISS FFT")
        set(SFERAVOX_FFT "KISS")
    endif()
endif()
message(STATUS "Sferavox HD audio-path FFT: ${SFERAVOX_FFT}")

add_library(SferavoxEngine STATIC
    engine/Ambisonics.h
    engine/BinauralEngine.cpp
    engine/BinauralEngine.h
    engine/BuiltInDirectionalData.S
    engine/BuiltInDirectionalHrtfs.cpp
    engine/BuiltInDirectionalHrtfs.h
    engine/BuiltInFilterData.S
    engine/BuiltInFilters.cpp
    engine/BuiltInFilters.h
    engine/CustomFilterSource.h
    engine/DecoderFilters.h
    engine/DirectionalHrtfs.cpp
    engine/DirectionalHrtfs.h
    engine/DirectionalHrtfsFile.cpp
    engine/DirectionalHrtfsFile.h
    engine/FilterBank.h
    engine/HeadphoneEqualisation.h
    engine/HeadphoneFilter.cpp
    engine/HeadphoneFilter.h
    engine/MirrorSymmetry.cpp
    engine/MirrorSymmetry.h
    engine/MultiplyAccumulate.cpp
    engine/MultiplyAccumulate.h
    engine/Multiversion.h
    engine/ParametricDecoder.cpp
    engine/ParametricDecoder.h
    engine/PartitionLayout.cpp
    engine/PartitionLayout.h
    engine/PartitionLevel.cpp
    engine/PartitionLevel.h
    engine/RealFft.cpp
    engine/RealFft.h
    engine/SoundFieldRotator.cpp
    engine/SoundFieldRotator.h
)
# The tables are assembled in with .incbin; rebuild when the file changes.
set(SFERAVOX_BUILTIN_TABLES ${CMAKE_SOURCE_DIR}/resources/filters/builtin-tables.f32)
set(SFERAVOX_BUILTIN_HIGH_ORDERS ${CMAKE_SOURCE_DIR}/resources/filters/builtin-high-orders.z16)
set_source_files_properties(engine/BuiltInFilterData.S PROPERTIES
    COMPILE_DEFINITIONS "SFERAVOX_BUILTIN_TABLES_FILE=\"${SFERAVOX_BUILTIN_TABLES}\";SFERAVOX_BUILTIN_HIGH_ORDERS_FILE=\"${SFERAVOX_BUILTIN_HIGH_ORDERS}\""
    OBJECT_DEPENDS "${SFERAVOX_BUILTIN_TABLES};${SFERAVOX_BUILTIN_HIGH_ORDERS}")
# The same for the built-in directional model of the measured head.
set(SFERAVOX_BUILTIN_DIRECTIONAL ${CMAKE_SOURCE_DIR}/resources/hrtfs/builtin-directional.bin)
set_source_files_properties(engine/BuiltInDirectionalData.S PROPERTIES
    COMPILE_DEFINITIONS "SFERAVOX_BUILTIN_DIRECTIONAL_FILE=\"${SFERAVOX_BUILTIN_DIRECTIONAL}\""
    OBJECT_DEPENDS ${SFERAVOX_BUILTIN_DIRECTIONAL})
target_include_directories(SferavoxEngine PUBLIC ${CMAKE_SOURCE_DIR})
# zlib inflates the compact built-in tables of orders 4..7.
find_package(ZLIB REQUIRED)
target_link_libraries(SferavoxEngine PRIVATE kissfft::kissfft ZLIB::ZLIB)
if(SFERAVOX_FFT STREQUAL "FFTW")
    target_compile_definitions(SferavoxEngine PRIVATE SFERAVOX_USE_FFTW=1)
    target_link_libraries(SferavoxEngine PRIVATE ${FFTW3F_THREADS_LIBRARY} PkgConfig::FFTW3F Threads::Threads)
endif()
# The parametric decoder's per-bin complex arithmetic handles non-finite values
# itself; without this, every complex product calls the library's NaN-careful
# multiplication.
set_source_files_properties(engine/ParametricDecoder.cpp PROPERTIES COMPILE_OPTIONS "-fcx-limited-range")
