/*  The firmware catalogue: the one table that ties a bootloader version to its model, release,
    image and release notes. */

#include "FirmwareImages.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

TEST (FirmwareCatalogue, EachBootloaderVersionHasItsModelReleaseImageAndNotes)
{
    struct Expected { juce::uint8 major, minor; const char* model; const char* release; const char* file; const char* notes; };

    const Expected expected[] = {
        { 4, 1, "Kiv Compressor",       "1.81", "QV_KivC_firmware_1_81.hex", BinaryData::QV_KivC_changelog_txt },
        { 5, 1, "Orvanelle Compressor", "1.91", "QV_OC_firmware_1_91.hex",   BinaryData::QV_OC_changelog_txt },
    };

    const auto& all = FirmwareImages::all();
    // The loop below indexes expected with the catalogue's own indices, so a different size has to
    // end the test here. The order counts too, because entry i is compared with row i.
    ASSERT_EQ (all.size(), std::size (expected)) << "one entry per model, the Kiv Compressor's first";

    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& e = expected[i];
        SCOPED_TRACE (e.model);
        EXPECT_EQ (all[i].bootloaderMajor, e.major);
        EXPECT_EQ (all[i].bootloaderMinor, e.minor);

        const auto firmware = FirmwareImages::forBootloaderVersion (e.major, e.minor);
        EXPECT_EQ (firmware.data, all[i].firmware.data);
        // Ends the test on a null image, since the string checks and the notes below need a real
        // entry.
        ASSERT_NE (firmware.data, nullptr);
        EXPECT_STREQ (firmware.model, e.model);
        EXPECT_STREQ (firmware.release, e.release);
        EXPECT_STREQ (firmware.name, e.file);
        // Compares addresses, not text: the entry must point at the very BinaryData array, so a
        // copy with equal words would fail.
        EXPECT_EQ (firmware.releaseNotes, e.notes);

        // The newest release in the notes is the one whose image is compiled in.
        const auto notes = juce::String::fromUTF8 (firmware.releaseNotes, (int) firmware.releaseNotesSize);
        EXPECT_TRUE (notes.contains (firmware.release)) << notes;
    }

    // Near misses that must find nothing: 4.2 has a known major with the wrong minor, 6.1 an
    // unknown major, and 1.4 is 4.1 with its halves swapped.
    for (auto [major, minor] : { std::pair { 4, 2 }, std::pair { 6, 1 }, std::pair { 1, 4 } })
        EXPECT_EQ (FirmwareImages::forBootloaderVersion ((juce::uint8) major, (juce::uint8) minor).data, nullptr);
}
