#include "ReferenceHost.h"

#include <hidapi.h>

#if JUCE_LINUX
 #include <sys/prctl.h>
#endif

#include <chrono>
#include <thread>

namespace
{
    constexpr juce::uint8 identify = 1, erase = 2, program = 3, startApplication = 5;
}

bool ReferenceHost::update (const FirmwareCatalogue& catalogue)
{
   #if JUCE_LINUX
    // Without timer slack, as the program's worker: each blocking read then ends as soon
    // as the answer is due, and the comparison is of the hosts, not of their slack.
    const auto previousSlack = prctl (PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const auto ok = updateWithoutSlack (catalogue);
    prctl (PR_SET_TIMERSLACK, (unsigned long) previousSlack, 0UL, 0UL, 0UL);
    return ok;
   #else
    // Windows has no timer slack: a blocking read ends when the read's event is signalled.
    return updateWithoutSlack (catalogue);
   #endif
}

bool ReferenceHost::updateWithoutSlack (const FirmwareCatalogue& catalogue)
{
    programCommands = 0;

    auto* list = hid_enumerate (0x04d8, 0xf045);

    if (list != nullptr && list->path != nullptr)
        device = hid_open_path (list->path);

    hid_free_enumeration (list);

    if (device == nullptr)
        return false;

    if (answerWait == AnswerWait::polling)
        hid_set_nonblocking (device, 1);

    auto ok = false;
    payload[0] = identify;

    if (transact (1, identify))
    {
        const auto firmware = catalogue (receive.inFrame[1], receive.inFrame[2]);
        payload[0] = erase;

        if (firmware.data != nullptr
             && image.openImage (firmware.data, firmware.size)
             && image.rewind()
             && transact (1, erase)
             && programImage())
        {
            // The unit leaves for its new firmware: there is no answer to wait for.
            payload[0] = startApplication;
            ok = send (1);
        }
    }

    hid_close (device);
    device = nullptr;
    hid_exit();
    return ok;
}

bool ReferenceHost::programImage()
{
    const size_t capacity = outputReportLength - 1;

    for (;;)
    {
        payload[0] = program;
        const auto first = image.readRecord (payload + 1, capacity);

        if (first == 0)
            return image.isAtEnd() && programCommands > 0;

        const bool wasAtEnd = image.isAtEnd();
        const auto second = image.readRecord (payload + 1 + first, capacity - first);

        if (second == 0 && ! wasAtEnd)
            return false; // a line that is not a record, or two records too long for the payload

        if (! transact ((juce::uint16) (1 + first + second), program))
            return false;

        ++programCommands;
    }
}

bool ReferenceHost::transact (juce::uint16 payloadCount, juce::uint8 expectedCode)
{
    return send (payloadCount) && awaitAnswer (expectedCode);
}

bool ReferenceHost::send (juce::uint16 payloadCount)
{
    juce::uint16 length = 0;

    if (! FrameCodec::encodeFrame (payload, sizeof (payload), payloadCount, outFrame, sizeof (outFrame), length))
        return false;

    // A frame longer than one report goes out as consecutive reports, as the program sends it,
    // and a report fails only as the program's does: the count written varies by stack (wine's
    // counts the report without its ID).
    return FrameCodec::writeFrameAsReports (outFrame, length, [this] (const juce::uint8* report, size_t size)
    {
        return hid_write (device, report, size);
    });
}

bool ReferenceHost::awaitAnswer (juce::uint8 expectedCode)
{
    // Each answer is collected afresh.
    receive.inFrameLength = 0;
    receive.inFrameComplete = false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (answerTimeoutMs);

    // Normally one report holds the whole answer; a longer one takes a read per report.
    while (! receive.inFrameComplete)
    {
        juce::uint8 report[64];
        const auto received = answerWait == AnswerWait::blockingRead
                                  ? hid_read_timeout (device, report, sizeof (report), answerTimeoutMs)
                                  : hid_read (device, report, sizeof (report));

        if (received < 0 || (received == 0 && answerWait == AnswerWait::blockingRead))
            return false;

        if (received > 0)
            FrameCodec::collectFrameBytes (report, (juce::uint16) received, receive);

        if (answerWait == AnswerWait::polling && ! receive.inFrameComplete)
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    return receive.inFrame[0] == expectedCode;
}
