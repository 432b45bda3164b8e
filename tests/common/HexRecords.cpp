/*
 * Turns record fields into bytes and a text line, and reads image text back into a map from
 * address to byte. Writing goes through recordBytes, then recordLine; reading splits the text at
 * newlines, and recordOf turns each line into bytes or rejects it. The upper half of the address
 * carries over from record to record, so the order of the lines counts.
 */
#include "HexRecords.h"

#include <optional>

namespace testsupport
{
    Bytes recordBytes (uint8_t type, uint16_t offset, const Bytes& data)
    {
        // The count is a single byte, so data may hold at most 255 bytes.
        Bytes bytes { (uint8_t) data.size(), (uint8_t) (offset >> 8), (uint8_t) offset, type };

        for (auto b : data)
            bytes.push_back (b);

        uint8_t sum = 0;

        for (auto b : bytes)
            sum = (uint8_t) (sum + b);

        // An end-of-file record, type 1 with offset 0 and no data, sums to 1, so its checksum is
        // FF and its line reads :00000001FF.
        bytes.push_back ((uint8_t) -sum);
        return bytes;
    }

    std::string recordLine (const Bytes& record, const char* lineEnd)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string line (":");

        for (auto b : record)
        {
            line += digits[b >> 4];
            line += digits[b & 15];
        }

        return line + lineEnd;
    }

    std::string recordLine (uint8_t type, uint16_t offset, const Bytes& data, const char* lineEnd)
    {
        return recordLine (recordBytes (type, offset, data), lineEnd);
    }

    namespace
    {
        int hexValue (char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }

        // The bytes of a whole record, or nothing for any other line.
        std::optional<Bytes> recordOf (const std::string& line)
        {
            if (line.empty() || line[0] != ':' || line.size() % 2 != 1)
                return std::nullopt;

            Bytes bytes;

            for (size_t i = 1; i < line.size(); i += 2)
            {
                const auto high = hexValue (line[i]), low = hexValue (line[i + 1]);

                if (high < 0 || low < 0)
                    return std::nullopt;

                bytes.push_back ((uint8_t) (high * 16 + low));
            }

            // Five bytes surround the data: the count, two for the offset, the type and the
            // checksum. A count of 2 needs 7 bytes.
            if (bytes.size() < 5 || bytes.size() != (size_t) bytes[0] + 5)
                return std::nullopt;

            return bytes;
        }
    }

    std::map<uint32_t, uint8_t> flashDescribedBy (const void* text, size_t size)
    {
        std::map<uint32_t, uint8_t> flash;
        uint32_t upper = 0;
        const std::string all ((const char*) text, size);
        size_t start = 0;

        while (start < all.size())
        {
            auto end = all.find ('\n', start);
            end = end == std::string::npos ? all.size() : end;
            auto line = all.substr (start, end - start);
            // Without a final newline this lands one past the end, which also ends the loop.
            start = end + 1;

            if (! line.empty() && line.back() == '\r')
                line.pop_back();

            const auto record = recordOf (line);

            if (! record.has_value())
                continue;

            const auto& b = *record;
            const auto offset = (uint32_t) ((b[1] << 8) | b[2]);

            // Data 08 00 makes upper 0x08000000, so a later data record at offset 0x0010 starts at
            // 0x08000010.
            if (b[3] == 4 && b[0] == 2)
                upper = (uint32_t) ((b[4] << 8) | b[5]) << 16;
            else if (b[3] == 0)
                for (size_t i = 0; i < b[0]; ++i)
                    flash[upper + offset + (uint32_t) i] = b[4 + i];
        }

        return flash;
    }
}
