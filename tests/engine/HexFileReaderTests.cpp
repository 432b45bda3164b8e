/*
 * Checks the reader that turns the text of an Intel HEX image into bytes, one line per call.
 * Opening an image counts its lines, but reads return 0 until a rewind sets the position and
 * clears linesRead. A result of 0 can mean the end, a blank line or a line that is no record, so
 * the tests compare totalLines and linesRead to tell these apart. Both embedded images are read to
 * their end, small texts cover the odd lines, and the last test compares the embedded resources
 * with their files on disk.
 */
#include "FirmwareImages.h"
#include "HexFileReader.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<juce::uint8>;

namespace
{
    constexpr size_t capacity = 64;

    // Owns the text next to the reader, so the bytes handed to openImage stay in place as long as
    // the reader is in use.
    struct Fixture
    {
        explicit Fixture (std::string textToRead) : text (std::move (textToRead))
        {
            reader.openImage (text.data(), text.size());
            reader.rewind();
        }

        Bytes next()
        {
            // Eight guard bytes follow the capacity. The reader is told of 64 bytes, and a changed
            // 0xee behind them reveals a write beyond that.
            juce::uint8 destination[capacity + 8];
            std::fill (std::begin (destination), std::end (destination), 0xee);
            const auto count = reader.readRecord (destination, capacity);

            for (size_t i = capacity; i < sizeof (destination); ++i)
                EXPECT_EQ (destination[i], 0xee) << "wrote past the capacity at " << i;

            return Bytes (destination, destination + count);
        }

        std::string text;
        HexFileReader reader;
    };
}

TEST (HexFileReader, ReadsEveryRecordOfBothEmbeddedImages)
{
    struct Image { juce::uint8 major, minor; int lines; };

    for (const auto& expected : { Image { 4, 1, 7389 }, Image { 5, 1, 14059 } })
    {
        const auto firmware = FirmwareImages::forBootloaderVersion (expected.major, expected.minor);
        ASSERT_NE (firmware.data, nullptr);

        HexFileReader reader;
        juce::uint8 destination[capacity];

        ASSERT_TRUE (reader.openImage (firmware.data, firmware.size));
        EXPECT_EQ (reader.totalLines, expected.lines);
        EXPECT_EQ (reader.readRecord (destination, capacity), 0) << "right after opening";

        ASSERT_TRUE (reader.rewind());
        // Count, two address bytes, type, two data bytes and checksum make 7.
        EXPECT_EQ (reader.readRecord (destination, capacity), 7) << "extended linear address first";

        // Starts at 1 for the address record read above.
        int nonZeroReads = 1;
        juce::uint16 last = 0;

        // Stops at the first 0, so reaching the full line count below also proves that no line in
        // the middle was blank or unreadable.
        while (auto count = reader.readRecord (destination, capacity))
        {
            ++nonZeroReads;
            last = count;
            // 16 data bytes plus the 5 of count, address, type and checksum.
            EXPECT_LE (count, 21);
        }

        EXPECT_EQ (nonZeroReads, expected.lines);
        EXPECT_EQ (last, 5) << "the end-of-file record is last";
        // Relies on the final read, which returned 0, having left the previous record in the
        // buffer.
        EXPECT_EQ (Bytes (destination, destination + 5), (Bytes { 0x00, 0x00, 0x00, 0x01, 0xff }));
        EXPECT_EQ (reader.linesRead, reader.totalLines);
        EXPECT_EQ (reader.readRecord (destination, capacity), 0);
    }

    EXPECT_EQ (FirmwareImages::forBootloaderVersion (4, 2).data, nullptr);
    EXPECT_EQ (FirmwareImages::forBootloaderVersion (6, 1).data, nullptr);
}

TEST (HexFileReader, ConvertsLinesAsTheirTextSays)
{
    struct Case
    {
        const char* name;
        std::string text;
        int totalLines;
        std::vector<Bytes> reads; // expected results of successive readRecord calls
        int linesRead;
    };

    // The checksum brings the sum to a multiple of 256: 02 + 04 + ab + cd = 0x17e, and 0x7e + 0x82
    // = 0x100.
    const Bytes record { 0x02, 0x00, 0x00, 0x04, 0xab, 0xcd, 0x82 };

    // The reader converts digits without judging the record, so 12 34 passes although it is no
    // complete one. An empty result does not settle linesRead: a lone colon counts as read, while
    // a blank line, a missing colon or a bad digit pair does not. CR LF together end one line, not
    // two.
    const std::vector<Case> cases {
        { "lower case", ":02000004abcd82\r\n", 1, { record, {} }, 1 },
        { "upper case", ":02000004ABCD82\r\n", 1, { record, {} }, 1 },
        { "odd trailing digit ignored", ":12345\r\n", 1, { { 0x12, 0x34 } }, 1 },
        { "blank line counted but not read", ":00000001ff\r\n\r\n:00000001ff\r\n", 3, { { 0x00, 0x00, 0x00, 0x01, 0xff }, {}, { 0x00, 0x00, 0x00, 0x01, 0xff } }, 2 },
        { "last line without CR LF", ":00000001ff\r\n:02000004abcd82", 2, { { 0x00, 0x00, 0x00, 0x01, 0xff }, record, {} }, 2 },
        { "lone LF and lone CR end lines", ":01\n:02\r:03", 3, { { 0x01 }, { 0x02 }, { 0x03 } }, 3 },
        { "only a colon", ":\r\n", 1, { {} }, 1 },
        { "no colon", "02000004abcd82\r\n", 1, { {} }, 0 },
        { "non-hexadecimal pair is not a record", ":0200zz04abcd82\r\n:01\r\n", 2, { {}, { 0x01 } }, 1 },
        { "empty image", "", 0, { {} }, 0 },
    };

    for (const auto& c : cases)
    {
        Fixture f (c.text);
        EXPECT_EQ (f.reader.totalLines, c.totalLines) << c.name;

        // Goes on after an empty result, because a skipped line uses up one read and the next line
        // must still come through.
        for (size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ (f.next(), c.reads[i]) << c.name << ", read " << i;

        EXPECT_EQ (f.reader.linesRead, c.linesRead) << c.name;
    }
}

TEST (HexFileReader, NeverWritesPastTheCapacity)
{
    // 65 digit pairs: one more than fits.
    Fixture f (":" + std::string (130, 'a') + "\r\n:" + std::string (128, 'b') + "\r\n");

    EXPECT_EQ (f.next(), Bytes {}) << "an overlong line is not a record";
    // The overlong line is passed over whole, not cut to 64 bytes, and does not count as read.
    EXPECT_EQ (f.reader.linesRead, 0);
    EXPECT_EQ (f.next(), Bytes (capacity, 0xbb)) << "a line that just fits is";
    EXPECT_EQ (f.reader.linesRead, 1);
}

TEST (HexFileReader, OpeningAndRewindingFollowTheirContract)
{
    HexFileReader reader;
    juce::uint8 destination[capacity];

    EXPECT_FALSE (reader.rewind()) << "no image yet";
    EXPECT_EQ (reader.readRecord (destination, capacity), 0);

    const std::string first = ":01\r\n:02\r\n:03\r\n";
    const std::string second = ":0a\r\n:0b\r\n";

    reader.openImage (first.data(), first.size());
    reader.rewind();
    reader.readRecord (destination, capacity);
    reader.readRecord (destination, capacity);
    ASSERT_EQ (reader.linesRead, 2);

    // A second image is counted afresh; linesRead waits for the next rewind.
    reader.openImage (second.data(), second.size());
    EXPECT_EQ (reader.totalLines, 2);
    EXPECT_EQ (reader.linesRead, 2);
    // The new image yields nothing before its rewind, and the position in the first one is not
    // carried over.
    EXPECT_EQ (reader.readRecord (destination, capacity), 0);

    EXPECT_TRUE (reader.rewind());
    EXPECT_EQ (reader.linesRead, 0);
    ASSERT_EQ (reader.readRecord (destination, capacity), 1);
    EXPECT_EQ (destination[0], 0x0a);
    // Keeps the line as text, with its colon but without the line end.
    EXPECT_EQ (reader.currentLine, ":0a");
}

TEST (EmbeddedResources, EqualTheSourceFiles)
{
    struct Resource { const char* data; int size; const char* file; };

    const Resource resources[] = {
        { BinaryData::background_png, BinaryData::background_pngSize, "background.png" },
        { BinaryData::icon_png, BinaryData::icon_pngSize, "icon.png" },
        { BinaryData::LatoRegular_ttf, BinaryData::LatoRegular_ttfSize, "Lato-Regular.ttf" },
        { BinaryData::QV_KivC_changelog_txt, BinaryData::QV_KivC_changelog_txtSize, "QV_KivC_changelog.txt" },
        { BinaryData::QV_OC_changelog_txt, BinaryData::QV_OC_changelog_txtSize, "QV_OC_changelog.txt" },
        { BinaryData::QV_OC_firmware_1_91_hex, BinaryData::QV_OC_firmware_1_91_hexSize, "QV_OC_firmware_1_91.hex" },
        { BinaryData::QV_KivC_firmware_1_81_hex, BinaryData::QV_KivC_firmware_1_81_hexSize, "QV_KivC_firmware_1_81.hex" },
    };

    // The build has to define this folder, and it must exist where the tests run.
    const juce::File folder (TARROWIND_RESOURCES_DIR);

    for (const auto& r : resources)
    {
        juce::MemoryBlock fileBytes;
        ASSERT_TRUE (folder.getChildFile (r.file).loadFileAsData (fileBytes)) << r.file;
        // Compares size and content, so a truncated or stale embedded copy fails as well.
        EXPECT_EQ (fileBytes, juce::MemoryBlock (r.data, (size_t) r.size)) << r.file;
    }
}
