#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simunit
{

/** The unit's receive side: it reads the stream of its output reports and joins frames
    across them. SOH starts a frame (and abandons one that had not ended), EOT ends it,
    and bytes outside a frame, such as the zero padding behind an EOT, are ignored.
*/
class UnitFrameAssembler
{
public:
    enum class Result
    {
        ok,
        badCrc,
        malformed   // fewer than 3 content bytes, or cut short by the next SOH
    };

    struct Frame
    {
        Result result = Result::malformed;
        std::vector<uint8_t> payload;   // without the CRC; filled in for badCrc too
        size_t reports = 0;             // output reports the frame took
    };

    /** Feeds one output report (report ID removed, padded as the unit receives it) and
        returns the frames that ended in it, in order. */
    std::vector<Frame> addReport (const uint8_t* report, size_t size);

    /** Whether a frame has started and not ended yet. */
    bool isInsideFrame() const noexcept { return insideFrame; }

    void clear();

private:
    bool insideFrame = false;
    bool escapePending = false;
    std::vector<uint8_t> content;
    size_t reports = 0;
};

} // namespace simunit
