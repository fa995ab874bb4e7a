# SferavoxDesign: the filter design (design/), run on loader threads and offline,
# never on the audio thread: custom decoder sets from an HRIR set (the engine
# plays them through its CustomFilterSource), the built-in tables made fit for
# other rates, and the magnitude-least-squares design the offline table designer
# shares. Double FFTW, Eigen and libsoxr stay inside the library.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

add_library(SferavoxDesign STATIC
    design/DesignFft.h
    design/DirectionalHrtfsDesign.cpp
    design/DirectionalHrtfsDesign.h
    design/FilterDesign.cpp
    design/FilterDesign.h
    design/HeadphoneCorrection.cpp
    design/HeadphoneCorrection.h
    design/HeadphoneDesign.cpp
    design/HeadphoneDesign.h
    design/HeadphoneImport.cpp
    design/HeadphoneImport.h
    design/HrirFilterSource.cpp
    design/HrirFilterSource.h
    design/HrirRecord.cpp
    design/HrirRecord.h
    design/MagLsDesign.cpp
    design/MagLsDesign.h
    design/MeasuredHrirs.cpp
    design/MeasuredHrirs.h
    design/RateAdaptedTables.cpp
    design/RateAdaptedTables.h
    design/Resample.cpp
    design/Resample.h
    design/Sn3dEncoding.h
    design/SphericalHarmonics.cpp
    design/SphericalHarmonics.h
)
target_include_directories(SferavoxDesign PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(SferavoxDesign PUBLIC SferavoxEngine PRIVATE Eigen3::Eigen PkgConfig::FFTW3 PkgConfig::SOXR)
# No fused multiply-add contraction in the magnitude-least-squares design, as in
# the table designer, so the built-in tables it writes stay reproducible bit for
# bit; the same for the rate converter the designer uses and for the
# directional model, which the built-in resource is made from.
set_source_files_properties(design/DirectionalHrtfsDesign.cpp design/MagLsDesign.cpp design/MeasuredHrirs.cpp
    design/Resample.cpp design/SphericalHarmonics.cpp
    PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
