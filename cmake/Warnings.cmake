# JUCE's recommended warnings (-Wall -Wextra and more) on every target of the project's own
# code; -Werror too with TARROWIND_WARNINGS_AS_ERRORS, which the test command turns on.
#
# Linked PRIVATE, target by target: as an INTERFACE link the flags would pass on to whatever
# links the target. Targets that compile JUCE's module sources or GoogleTest's (Debian's) or
# generated code are left out: those in the list below, and the embedded resources of every
# program variant (juce_add_binary_data targets, named *_resources).
set (TARROWIND_TARGETS_WITHOUT_WARNINGS juce_modules fuzz_juce gtest gtest_main)

function (tarrowind_collect_targets directory result)
    get_property (targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property (subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)

    foreach (subdirectory IN LISTS subdirectories)
        tarrowind_collect_targets ("${subdirectory}" more)
        list (APPEND targets ${more})
    endforeach()

    set (${result} ${targets} PARENT_SCOPE)
endfunction()

function (tarrowind_enable_warnings)
    tarrowind_collect_targets ("${PROJECT_SOURCE_DIR}" targets)

    foreach (target IN LISTS targets)
        get_target_property (type ${target} TYPE)

        if (target IN_LIST TARROWIND_TARGETS_WITHOUT_WARNINGS
            OR target MATCHES "_resources$"
            OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()

        target_link_libraries (${target} PRIVATE juce::juce_recommended_warning_flags)

        if (TARROWIND_WARNINGS_AS_ERRORS)
            target_compile_options (${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
        endif()
    endforeach()
endfunction()
