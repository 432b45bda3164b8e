# No firmware image goes into a build that the program would refuse to send: the program's
# own rule (tools/image_rule.py, the same as engine/ImageChecker) checks each one, and a
# damaged image stops the build before the target that embeds it is built.

find_program (PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program (PYTHON3 NAMES python3 REQUIRED)
set (TARROWIND_IMAGE_RULE ${CMAKE_CURRENT_LIST_DIR}/../tools/image_rule.py)
cmake_path (NORMAL_PATH TARROWIND_IMAGE_RULE)

# tarrowind_check_firmware_images (<target> IMAGES <image>... [DAMAGED_ON_PURPOSE])
#
# Checks the images before <target> (the one that embeds them) is built. DAMAGED_ON_PURPOSE
# is for a test's program built to show what a damaged image does; it skips the check.
function (tarrowind_check_firmware_images target)
    cmake_parse_arguments (PARSE_ARGV 1 check "DAMAGED_ON_PURPOSE" "" "IMAGES")

    if (check_DAMAGED_ON_PURPOSE)
        message (STATUS "${target}: its firmware image is damaged on purpose and is not checked")
        return()
    endif()

    set (stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_images_checked.stamp)
    add_custom_command (OUTPUT ${stamp}
        COMMAND ${PYTHON3} ${TARROWIND_IMAGE_RULE} ${check_IMAGES}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${check_IMAGES} ${TARROWIND_IMAGE_RULE}
        COMMENT "Checking the firmware images of ${target}"
        VERBATIM)
    add_custom_target (${target}_image_check DEPENDS ${stamp})
    add_dependencies (${target} ${target}_image_check)
endfunction()
