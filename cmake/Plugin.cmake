# The plug-in (VST3, LV2, Standalone) in two layers. SferavoxProcessor is the
# processor with the companion link and the common helpers, over the framework's
# processor and audio-file modules (compiled into it once): the renderer, the
# processor tests and the benchmarks link it without any editor, OpenGL or X11.
# juce_add_plugin makes the shared-code library SferavoxHD on top: the editor, the
# plug-in's entry point and the framework modules only the plug-in needs (audio
# devices, audio utilities, OpenGL), which the format wrappers and the editor
# tests link.
find_package(JUCE CONFIG REQUIRED)

# The framework's module sources are compiled into the targets that use them, with
# those targets' warning flags. What they warn about is the framework's own code,
# which would hide any warning of ours, so the module sources are compiled without
# warnings and the module headers are system headers. Call it for every target
# that compiles modules (the directory of the call does not matter).
file(GLOB SFERAVOX_FRAMEWORK_SOURCES ${JUCE_MODULES_DIR}/*/*.cpp ${JUCE_MODULES_DIR}/*/*.c)
function(sferavox_quiet_framework)
    set_source_files_properties(${SFERAVOX_FRAMEWORK_SOURCES} TARGET_DIRECTORY ${ARGN} PROPERTIES COMPILE_OPTIONS -w)
    foreach(target IN LISTS ARGN)
        target_include_directories(${target} SYSTEM PRIVATE ${JUCE_MODULES_DIR})
    endforeach()
endfunction()

set(SFERAVOX_LV2_URI "https://brightfold.example.com/plugins/sferavox-hd")

# Debian's framework uses the system codecs instead of bundled ones.
pkg_check_modules(SFERAVOX_CODECS IMPORTED_TARGET flac vorbisenc vorbisfile vorbis ogg)

# The processor's sources with the link and the common helpers (every file in
# link/, processor/ and common/); also compiled into the plug-in hosting test,
# which needs the framework built with hosting support.
file(GLOB SFERAVOX_PROCESSOR_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/common/*.h
    ${CMAKE_SOURCE_DIR}/link/*.cpp
    ${CMAKE_SOURCE_DIR}/link/*.h
    ${CMAKE_SOURCE_DIR}/processor/*.cpp
    ${CMAKE_SOURCE_DIR}/processor/*.h
)

# Editor sources: every file in editor/.
file(GLOB SFERAVOX_EDITOR_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/editor/*.cpp
    ${CMAKE_SOURCE_DIR}/editor/*.h
)

# Embedded pictures, meshes and the typeface. Their names in BinaryData come from
# the file names (e.g. "ambiXO1.png" becomes BinaryData::ambiXO1_png).
find_file(SFERAVOX_ROBOTO_FONT Roboto-Regular.ttf
    PATHS /usr/share/fonts/truetype/roboto/unhinted/RobotoTTF
          /usr/share/fonts/truetype/roboto/hinted
          /usr/share/fonts/truetype/roboto/unhinted
    NO_DEFAULT_PATH REQUIRED)
file(GLOB SFERAVOX_RESOURCE_FILES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/resources/images/*.png
    ${CMAKE_SOURCE_DIR}/resources/images/*.jpg
    ${CMAKE_SOURCE_DIR}/resources/meshes/*.obj
)
juce_add_binary_data(SferavoxResources
    HEADER_NAME BinaryData.h
    NAMESPACE BinaryData
    SOURCES ${SFERAVOX_RESOURCE_FILES} ${SFERAVOX_ROBOTO_FONT}
)
set_target_properties(SferavoxResources PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The embedding step only depends on the list of files; a changed picture must
# re-run configure, which rewrites that list and so embeds the new data.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SFERAVOX_RESOURCE_FILES})

# Settings of the framework shared by every target that compiles its modules.
add_library(SferavoxJuceSettings INTERFACE)
target_compile_definitions(SferavoxJuceSettings INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    JucePlugin_LV2URI="${SFERAVOX_LV2_URI}"
)
if(SFERAVOX_CODECS_FOUND)
    target_compile_definitions(SferavoxJuceSettings INTERFACE JUCE_USE_FLAC=1 JUCE_USE_OGGVORBIS=1)
    target_link_libraries(SferavoxJuceSettings INTERFACE PkgConfig::SFERAVOX_CODECS)
else()
    target_compile_definitions(SferavoxJuceSettings INTERFACE JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0)
endif()

# Identity of the plug-in, shared by its targets and the processor library.
set(SFERAVOX_PRODUCT_NAME "Sferavox HD")

# The framework's modules compiled into the processor library: the processor and
# audio-file modules it links below with what they depend on (core, events, data
# structures, graphics, basic and extra GUI classes, audio basics). Its users are
# told each of them is there.
set(SFERAVOX_PROCESSOR_MODULE_CLOSURE
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_processors juce_audio_formats)
# What the plug-in adds to them (its modules' own sources only, never again those
# of their dependencies, which the processor library holds).
set(SFERAVOX_PLUGIN_ONLY_MODULES juce_audio_devices juce_audio_utils juce_opengl)

add_library(SferavoxProcessor STATIC ${SFERAVOX_PROCESSOR_SOURCES})
# Hidden, as in the plug-in's shared code: a host that loads the VST3 and the LV2
# module into one process must not have one module's framework symbols bind to
# the other's.
set_target_properties(SferavoxProcessor PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN TRUE)
target_include_directories(SferavoxProcessor PUBLIC ${CMAKE_SOURCE_DIR})
target_include_directories(SferavoxProcessor SYSTEM PUBLIC $<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>)
list(TRANSFORM SFERAVOX_PROCESSOR_MODULE_CLOSURE PREPEND JUCE_MODULE_AVAILABLE_ OUTPUT_VARIABLE sferavoxProcessorModuleDefinitions)
list(TRANSFORM sferavoxProcessorModuleDefinitions APPEND =1)
target_compile_definitions(SferavoxProcessor
    PUBLIC
        ${sferavoxProcessorModuleDefinitions}
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    PRIVATE
        # The framework compiled as it is in the plug-in's shared code, which
        # builds these formats (a window's splash screen and the accessible
        # application name depend on them).
        JucePlugin_Name="${SFERAVOX_PRODUCT_NAME}"
        JucePlugin_Build_VST3=1
        JucePlugin_Build_LV2=1
        JucePlugin_Build_Standalone=1
        JucePlugin_Build_VST=0
        JucePlugin_Build_AU=0
        JucePlugin_Build_AUv3=0
        JucePlugin_Build_AAX=0
        JucePlugin_Build_Unity=0
        JucePlugin_Enable_ARA=0
)
target_link_libraries(SferavoxProcessor
    PRIVATE
        juce::juce_audio_processors
        juce::juce_audio_formats
        # Debian's framework decodes pictures with the system's libraries.
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS
    PUBLIC
        SferavoxJuceSettings
        SferavoxEngine
        SferavoxSofa
        SferavoxLoudness
        juce::juce_recommended_config_flags
)

juce_add_plugin(SferavoxHD
    PRODUCT_NAME "${SFERAVOX_PRODUCT_NAME}"
    VERSION ${PROJECT_VERSION}
    COMPANY_NAME "Brightfold"
    COMPANY_WEBSITE "https://brightfold.example.com"
    BUNDLE_ID "com.Brightfold.SferavoxHD"
    DESCRIPTION "Binauralization of B-format tracks"
    PLUGIN_MANUFACTURER_CODE Brfd
    PLUGIN_CODE SfHD
    FORMATS VST3 LV2 Standalone
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    VST3_CATEGORIES Fx Spatial
    VST2_CATEGORY kPlugCategSpacializer
    AAX_CATEGORY AAX_ePlugInCategory_SoundField
    LV2URI "${SFERAVOX_LV2_URI}"
    COPY_PLUGIN_AFTER_BUILD FALSE
)

file(GLOB SFERAVOX_PLUGIN_ENTRY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/plugin/*.cpp ${CMAKE_SOURCE_DIR}/plugin/*.h)
target_sources(SferavoxHD PRIVATE ${SFERAVOX_EDITOR_SOURCES} ${SFERAVOX_PLUGIN_ENTRY_SOURCES})

foreach(module IN LISTS SFERAVOX_PLUGIN_ONLY_MODULES)
    get_target_property(moduleSources ${module} INTERFACE_JUCE_MODULE_SOURCES)
    target_sources(SferavoxHD PRIVATE ${moduleSources})
    target_compile_definitions(SferavoxHD PRIVATE JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

# The format wrappers compile with the shared code's include folders: the plug-in
# SDK headers that the framework's processor module brings.
target_include_directories(SferavoxHD SYSTEM PRIVATE
    $<TARGET_PROPERTY:juce::juce_vst3_headers,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:juce::juce_lilv_headers,INTERFACE_INCLUDE_DIRECTORIES>)

# The head view probes the display's OpenGL over a connection of its own (Xlib).
find_package(X11 REQUIRED)

# JACK beside ALSA in the Standalone. The framework's audio devices are compiled
# here, in the shared code; it loads libjack at run time (dlopen), so only the
# headers are needed and no binary links libjack: without a JACK library or server
# the Standalone just offers ALSA.
pkg_check_modules(SFERAVOX_JACK REQUIRED IMPORTED_TARGET jack)
target_compile_definitions(SferavoxHD PRIVATE JUCE_JACK=1)
target_include_directories(SferavoxHD PRIVATE ${SFERAVOX_JACK_INCLUDE_DIRS})

target_link_libraries(SferavoxHD
    PRIVATE
        X11::X11
        GL
        juce::pkgconfig_juce_audio_devices_LINUX_DEPS
    PUBLIC
        SferavoxProcessor
        SferavoxResources
)

# The Standalone as a program on PATH is sferavox-hd; its window and its JACK
# client keep the product's name. Its application class is ours (plugin/standalone)
# so that it answers --version and --help without opening a window.
set_target_properties(SferavoxHD_Standalone PROPERTIES OUTPUT_NAME sferavox-hd)
target_sources(SferavoxHD_Standalone PRIVATE ${CMAKE_SOURCE_DIR}/plugin/standalone/StandaloneApp.cpp)
target_compile_definitions(SferavoxHD_Standalone PRIVATE JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP=1)

# The SOFA reader helper inside the VST3 bundle (Contents/x86_64-linux), the LV2
# bundle folder, and beside the Standalone.
foreach(target SferavoxHD_VST3 SferavoxHD_LV2 SferavoxHD_Standalone)
    sferavox_place_sofa_reader(${target})
endforeach()

sferavox_quiet_framework(SferavoxProcessor SferavoxHD SferavoxHD_VST3 SferavoxHD_LV2 SferavoxHD_Standalone)
