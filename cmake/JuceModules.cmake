# The JUCE modules are compiled once, into one static library that the program and
# every test binary link, so no test binary recompiles JUCE.

add_library (juce_modules STATIC)

target_link_libraries (juce_modules
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
    PUBLIC
        juce::juce_recommended_config_flags)

target_compile_definitions (juce_modules
    PUBLIC
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_STANDALONE_APPLICATION=1
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_USE_XRANDR=1
        JUCE_USE_XINERAMA=1
        JUCE_USE_XSHM=1
        JUCE_USE_XRENDER=0
        JUCE_USE_XCURSOR=1)

set_target_properties (juce_modules PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    VISIBILITY_INLINES_HIDDEN ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# Consumers need the modules' include paths and the JUCE_MODULE_AVAILABLE_* definitions,
# but not the module sources that the module targets would otherwise add to them.
target_include_directories (juce_modules
    INTERFACE $<TARGET_PROPERTY:juce_modules,INCLUDE_DIRECTORIES>)
target_compile_definitions (juce_modules
    INTERFACE $<TARGET_PROPERTY:juce_modules,COMPILE_DEFINITIONS>)

# Debian's JUCE uses the system's zlib, libpng and libjpeg instead of bundled copies.
find_package (ZLIB REQUIRED)
find_package (PNG REQUIRED)
find_package (JPEG REQUIRED)
target_link_libraries (juce_modules PUBLIC PNG::PNG JPEG::JPEG ZLIB::ZLIB)

if (WIN32)
    target_include_directories (juce_modules BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mingw)
endif()
