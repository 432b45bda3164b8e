/*  A whole update with a firmware image made by a real compiler (tests/fixtures/): plain
    MIPS32 code, upper-case digits, a type 05 record and a program frame too long for one
    output report. The flash must come out as python3-intelhex decodes the image. */

#include "UpdateTestSupport.h"

#include <gtest/gtest.h>
#include <simunit_control.h>

#include <vector>

namespace
{
    // The decoder's listing: "ADDRESS BYTES" lines, as in the simulated unit's report.
    bool readFlashListing (const juce::File& file, std::vector<juce::uint32>& addresses, std::vector<juce::uint8>& values)
    {
        juce::StringArray lines;
        file.readLines (lines);

        for (auto& line : lines)
        {
            if (line.isEmpty())
                continue;

            const auto start = (juce::uint32) line.upToFirstOccurrenceOf (" ", false, false).getHexValue64();
            juce::MemoryBlock bytes;
            bytes.loadFromHexString (line.fromFirstOccurrenceOf (" ", false, false));

            for (size_t i = 0; i < bytes.getSize(); ++i)
            {
                addresses.push_back (start + (juce::uint32) i);
                values.push_back ((juce::uint8) bytes[i]);
            }
        }

        return ! addresses.empty();
    }
}

TEST (CompiledImageUpdate, TheFlashHoldsTheImageAsAnIndependentDecoderReadsIt)
{
    juce::MemoryBlock image;
    ASSERT_TRUE (juce::File (TARROWIND_COMPILED_IMAGE).loadFileAsData (image));

    std::vector<juce::uint32> addresses;
    std::vector<juce::uint8> values;
    ASSERT_TRUE (readFlashListing (juce::File (TARROWIND_COMPILED_IMAGE_FLASH), addresses, values));

    simunit_reset();

    testsupport::RecordingOwner owner;
    owner.start (testsupport::catalogueWith ({ (const char*) image.getData(), image.getSize() }));

    ASSERT_TRUE (owner.waitForTheEnd (120000)) << owner.statuses.joinIntoString ("|");

    simunit_stats stats {};
    simunit_get_stats (&stats);

    EXPECT_EQ (owner.finishedPages, 1) << owner.statuses.joinIntoString ("|");
    EXPECT_EQ (owner.errorPages, 0);
    EXPECT_FALSE (owner.statuses.contains (testsupport::texts::badImage));
    EXPECT_EQ (owner.progress.getLast(), 1.0);
    EXPECT_EQ (stats.frames_by_code[3], 2879u) << "5,757 records, two per command";
    EXPECT_EQ (stats.frames_by_code[5], 1u);
    EXPECT_EQ (stats.bad_crc_frames + stats.malformed_frames + stats.bad_checksum_records + stats.bad_program_payloads, 0u);
    EXPECT_LE (stats.max_write_length, 65u);
    EXPECT_EQ (stats.oversize_writes, 0u);

    // tools/fixtures/frame_lengths.py finds one command of 67 bytes in the image.
    EXPECT_EQ (stats.frames_over_several_reports, 1u);
    EXPECT_EQ (stats.max_reports_per_frame, 2u);

    EXPECT_EQ (stats.flash_bytes, (juce::uint64) addresses.size());
    EXPECT_EQ (simunit_flash_equals (addresses.data(), values.data(), addresses.size()), 1);

    owner.controller.reset();
    simunit_get_stats (&stats);
    EXPECT_EQ (stats.open_handles, 0u);
}
