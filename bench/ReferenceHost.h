#pragma once

#include "FirmwareImages.h"
#include "FrameCodec.h"
#include "HexFileReader.h"

struct hid_device_;

/*  The least a host can do to update the unit, as the yardstick for the program:
    the same protocol over the same hidapi calls, one command at a time, each answer
    taken with one blocking read. No thread, no timer, no re-sends, no status.

    Polling instead takes each answer as the program's worker once did: a non-blocking
    read, and a 1 ms sleep after each read that did not complete the answer.
*/
class ReferenceHost
{
public:
    enum class AnswerWait
    {
        blockingRead,
        polling
    };

    explicit ReferenceHost (AnswerWait answerWaitToUse = AnswerWait::blockingRead)
        : answerWait (answerWaitToUse)
    {
    }

    /** Identify, erase, program the image of the unit's bootloader version, start the
        application. False as soon as the unit fails to answer a command as expected. */
    bool update (const FirmwareCatalogue& catalogue);

    /** program commands that the unit acknowledged in the last update. */
    int programCommands = 0;

private:
    bool updateWithoutSlack (const FirmwareCatalogue& catalogue);
    bool send (juce::uint16 payloadCount);
    bool awaitAnswer (juce::uint8 expectedCode);
    bool transact (juce::uint16 payloadCount, juce::uint8 expectedCode);
    bool programImage();

    static constexpr size_t outputReportLength = 65;
    static constexpr int answerTimeoutMs = 5000;

    const AnswerWait answerWait;
    hid_device_* device = nullptr;
    HexFileReader image;
    juce::uint8 payload[FrameCodec::payloadScratchSize] {};
    juce::uint8 outFrame[FrameCodec::outFrameSize] {};
    FrameCodec::ReceiveState receive;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReferenceHost)
};
