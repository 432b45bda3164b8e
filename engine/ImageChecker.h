#pragma once

#include <juce_core/juce_core.h>

/*  Decides whether a firmware image can be sent whole, before anything of it is sent: a
    damaged image found half way through would leave the unit erased and part-programmed.

    The rule, line by line in file order, with lines split as HexFileReader splits them (at
    LF, at CR or CR LF, and at the end of the data; a zero byte is no text, so it is a wrong
    character here):
    - the line is one record: ':' then an even number of hexadecimal digits, either case;
    - the record has its byte count, offset, type and checksum, and its byte count agrees
      with the data it carries;
    - its checksum is valid;
    - an end-of-file record (type 01) stands on the last line only;
    - once a line completes a program command (the two records it carries, or the last
      record alone), the encoded command fits the frame buffer;
    and the last line is the end-of-file record.

    The first line that breaks the rule is reported, with what is wrong. The build checks the
    embedded images with the same rule (tools/image_rule.py), word for word: a test runs both
    over one table of cases.
*/
class ImageChecker
{
public:
    struct Result
    {
        /** The line that breaks the rule, counted from 1; 0 when the image is sound. */
        int line = 0;

        /** What is wrong with that line. */
        juce::String problem;

        bool isSound() const noexcept { return line == 0; }
    };

    static Result check (const void* imageData, size_t imageSize);

private:
    ImageChecker() = delete;
};
