# Language, build type, compiler cache and sanitizers for every target.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(SFERAVOX_TSAN AND SFERAVOX_ASAN)
    message(FATAL_ERROR "SFERAVOX_TSAN and SFERAVOX_ASAN cannot be combined")
endif()
if(SFERAVOX_TSAN)
    add_compile_options(-fsanitize=thread -g -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
if(SFERAVOX_ASAN)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -g -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# One warning set for every target of ours: the libraries, the plug-in, the
# renderer, the generators, the tests and the benchmarks. The framework's module
# sources are compiled with -w (sferavox_quiet_framework) and its headers, like
# every system header, are outside it. With SFERAVOX_WERROR (CI sets it) any
# warning in our code fails the build.
add_library(SferavoxWarnings INTERFACE)
target_compile_options(SferavoxWarnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:
        -Wall -Wextra -Wpedantic -Wshadow -Wstrict-aliasing -Wuninitialized
        -Wunused-parameter -Wsign-compare -Wsign-conversion -Wunreachable-code
        -Wcast-align -Wswitch-enum -Wredundant-decls -Woverloaded-virtual -Wreorder
        -Wzero-as-null-pointer-constant
        -Wno-implicit-fallthrough -Wno-maybe-uninitialized -Wno-ignored-qualifiers
        -Wno-strict-overflow
        $<$<BOOL:${SFERAVOX_WERROR}>:-Werror>>)

# Gives each named target that exists the warning set.
function(sferavox_use_warnings)
    foreach(target IN LISTS ARGN)
        if(TARGET ${target})
            target_link_libraries(${target} PRIVATE SferavoxWarnings)
        endif()
    endforeach()
endfunction()
