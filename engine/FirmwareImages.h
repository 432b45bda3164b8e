#pragma once

#include <juce_core/juce_core.h>

/*  Which embedded firmware image belongs to which bootloader version. */
struct FirmwareImage
{
    const void* data = nullptr;
    size_t size = 0;

    /** The image's file name, for the log; null when it has none. */
    const char* name = nullptr;
};

/** Finds the image for a bootloader version; the embedded set unless a test gives its own. */
using FirmwareCatalogue = std::function<FirmwareImage (juce::uint8 major, juce::uint8 minor)>;

namespace FirmwareImages
{
    /** The image for the bootloader version a unit reports, or an empty image for a
        version we have no firmware for. */
    FirmwareImage forBootloaderVersion (juce::uint8 major, juce::uint8 minor) noexcept;
}
