set(SFERAVOX_LV2_URI "https://brightfold.example.com/plugins/sferavox-hd")

# Debian's framework uses the system codecs instead of bundled ones.
pkg_check_modules(SFERAVOX_CODECS IMPORTED_TARGET flac vorbisenc vorbisfile vorbis ogg)

# Processor sources; also compiled into the plug-in hosting test, which needs the
# framework built with hosting support.
set(SFERAVOX_PROCESSOR_SOURCES
    ${CMAKE_SOURCE_DIR}/link/CompanionLink.cpp
    ${CMAKE_SOURCE_DIR}/link/CompanionLink.h
    ${CMAKE_SOURCE_DIR}/link/LinkMessages.cpp
    ${CMAKE_SOURCE_DIR}/link/HeadOrientation.cpp
    ${CMAKE_SOURCE_DIR}/link/HeadOrientation.h
    ${CMAKE_SOURCE_DIR}/link/TrackerInput.cpp
    ${CMAKE_SOURCE_DIR}/link/TrackerInput.h
    ${CMAKE_SOURCE_DIR}/link/TrackerMessages.cpp
    ${CMAKE_SOURCE_DIR}/link/TrackerMessages.h
    ${CMAKE_SOURCE_DIR}/link/LinkMessages.h
    ${CMAKE_SOURCE_DIR}/processor/StateChunk.cpp
    ${CMAKE_SOURCE_DIR}/processor/StateChunk.h
    ${CMAKE_SOURCE_DIR}/processor/TextNumbers.h
    ${CMAKE_SOURCE_DIR}/processor/FilterDesignWorker.cpp
    ${CMAKE_SOURCE_DIR}/processor/FilterDesignWorker.h
    ${CMAKE_SOURCE_DIR}/processor/VelvaneAudioProcessor.cpp
    ${CMAKE_SOURCE_DIR}/processor/VelvaneAudioProcessor.h
    ${CMAKE_SOURCE_DIR}/processor/Vst3MidiMapping.cpp
    ${CMAKE_SOURCE_DIR}/processor/Vst3MidiMapping.h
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

juce_add_plugin(SferavoxHD
    PRODUCT_NAME "Sferavox HD"
    VERSION 1.3.0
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

target_sources(SferavoxHD PRIVATE ${SFERAVOX_PROCESSOR_SOURCES} ${SFERAVOX_EDITOR_SOURCES})

# The framework's modules are compiled into this library once (linked privately);
# its users get the module headers and settings, not the module sources again.
target_include_directories(SferavoxHD PUBLIC
    ${CMAKE_SOURCE_DIR}
    $<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>
)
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
        juce::juce_audio_utils
        juce::juce_audio_formats
        juce::juce_opengl
        juce::juce_recommended_warning_flags
    PUBLIC
        SferavoxJuceSettings
        SferavoxEngine
        SferavoxSofa
        SferavoxResources
        juce::juce_recommended_config_flags
)

# Command-line renderer.
add_executable(sferavox-render tools/render/RenderMain.cpp tools/render/DemoScene.cpp tools/render/DemoScene.h
    tools/render/WavInput.cpp tools/render/WavInput.h)
target_link_libraries(sferavox-render PRIVATE SferavoxHD)

# The SOFA reader helper inside the VST3 bundle (Contents/x86_64-linux), the LV2
# bundle folder, and beside the Standalone and the renderer.
foreach(target SferavoxHD_VST3 SferavoxHD_LV2 SferavoxHD_Standalone sferavox-render)
    sferavox_place_sofa_reader(${target})
endforeach()

# Generators of the committed artwork and head meshes (each folder brings its own
# targets and its reproducibility check).
foreach(generator artwork headmesh)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tools/${generator}/CMakeLists.txt)
        add_subdirectory(${CMAKE_SOURCE_DIR}/tools/${generator} ${CMAKE_BINARY_DIR}/tools/${generator})
    endif()
endforeach()
