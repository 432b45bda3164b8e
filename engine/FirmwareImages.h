#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/*  The firmware for one model: the image sent to its bootloader and what the user is told
    of it. Only the image is needed to update a unit; the rest is empty for an image a test
    brings.
*/
struct FirmwareImage
{
    const void* data = nullptr;
    size_t size = 0;

    /** The image's file name, for the log; null when it has none. */
    const char* name = nullptr;

    /** The model whose bootloader takes it, and the firmware release it holds. */
    const char* model = nullptr;
    const char* release = nullptr;

    /** The model's release notes (plain text, newest release first). */
    const char* releaseNotes = nullptr;
    size_t releaseNotesSize = 0;
};

/** Finds the image for a bootloader version; the embedded set unless a test gives its own. */
using FirmwareCatalogue = std::function<FirmwareImage (juce::uint8 major, juce::uint8 minor)>;

/*  The firmware catalogue: which model, release, image and release notes belong to which
    bootloader version. Nothing else in the program names a model or a release.
*/
namespace FirmwareImages
{
    struct Entry
    {
        juce::uint8 bootloaderMajor = 0, bootloaderMinor = 0;
        FirmwareImage firmware;
    };

    /** Every model's entry, in the order their release notes are offered: the Kiv Compressor first. */
    const std::vector<Entry>& all();

    /** The image for the bootloader version a unit reports, or an empty image for a
        version we have no firmware for. */
    FirmwareImage forBootloaderVersion (juce::uint8 major, juce::uint8 minor) noexcept;
}
