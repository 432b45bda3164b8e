#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "BootLoaderOwner.h"
#include "FirmwareImages.h"
#include "FrameCodec.h"
#include "HexFileReader.h"
#include "SleepInhibitor.h"
#include "UpdateLog.h"

#include <atomic>

struct hid_device_;

/*  Carries out one firmware update of the unit through its USB HID bootloader:
    identify, erase, program the image two records per command, start the application.

    The worker thread owns the device: it waits up to a millisecond in each read, assembles
    answer frames, acts on them and (re)sends the pending command. The 50 ms timer waits for
    the device at start-up, issues the first and the last command and reports to the
    owner, on the message thread.
*/
class BootLoader : public juce::Timer,
                   public juce::Thread
{
public:
    /** Starts at once. Rare events (not one per answered command) go to updateLogToWriteTo,
        which must outlive the controller; without one nothing is recorded. */
    explicit BootLoader (BootLoaderOwner* ownerToReportTo,
                         FirmwareCatalogue catalogue = FirmwareImages::forBootloaderVersion,
                         UpdateLog* updateLogToWriteTo = nullptr);
    ~BootLoader() override;

    enum CommandCode : juce::uint8
    {
        identify         = 1,
        erase            = 2,
        program          = 3,
        verify           = 4,
        startApplication = 5
    };

    static constexpr int vendorIdOfUnit  = 0x04d8;
    static constexpr int productIdOfUnit = 0xf045;

    static constexpr int startupTicks = 40;

    /** How long each pass of the worker waits in the read for an answer. */
    static constexpr int readWaitMs = 1;

    /** The longest the worker waits for the system to keep the computer awake before it
        lets the first command go. */
    static constexpr int sleepRequestWaitMs = 200;
    static constexpr int timerIntervalMs = 50;

    void timerCallback() override;
    void run() override;

    /** What the controller waits for when an answer arrives. Before identify is issued it
        waits as for identify's answer. */
    enum class Awaiting
    {
        identifyAnswer,
        eraseAnswer,
        programAnswer,
        start       // the image has been acknowledged to its end; startApplication is due or sent
    };

    /** What an answer does. */
    enum class AnswerHandling
    {
        actOn,          // it answers the pending command (or repeats an earlier answer): the attempts end and it is acted on by its code
        reportOnly,     // its statuses are set; it answers nothing that was asked, so the pending command's attempts go on
        ignore,         // a stale answer: nothing happens, and the pending command's attempts go on
        fail            // the update has failed: the error page follows
    };

    /** The millisecond clock that times the attempts: by default a monotonic one. A test that
        cannot wait out the time-outs gives its own; returns the one it replaces. */
    using MillisecondClock = juce::uint32 (*)();
    static MillisecondClock replaceClock (MillisecondClock newClock) noexcept;

    /** The one place that decides what an answer does, by what the controller waits for
        and the answer's code. */
    static AnswerHandling handlingOf (Awaiting awaiting, juce::uint8 answerCode) noexcept;

private:
    enum TransmitState
    {
        idle             = 0,
        awaitingResponse = 1
    };

    enum class BuildResult
    {
        built,
        endOfImage,
        badImage,
        noImage,
        noPass,
        unknownCommand,
        updateOver
    };

    bool issueCommand (juce::uint8 code, juce::uint16 attempts, juce::uint16 timeoutMs);
    BuildResult buildCommand (juce::uint8 code, juce::uint16 attempts, juce::uint16 timeoutMs);
    BuildResult buildProgramPayload (juce::uint16& count);
    void onDeviceResponse();
    void handleAnswer();
    Awaiting lockedAwaiting();
    void pollDevice();
    void serviceTransmit();
    void endAttemptWithoutResponse();
    bool markUpdateFailed();
    void failUpdate();
    bool isWorkerThread() const noexcept;
    void setStatus (const juce::String& text);
    bool selectFirmwareImage (juce::uint8 major, juce::uint8 minor);
    static juce::uint32 clockMs() noexcept;
    void logEvent (const juce::String& text) const;
    void logOutcome (bool succeeded);
    juce::uint8 lockedPendingCommand();
    static juce::String nameOfCommand (juce::uint8 code);

    struct DeviceCloser
    {
        void operator() (hid_device_* d) const noexcept;
    };

    juce::uint16 outFrameLength = 0;
    juce::uint8 pendingCommand = 0;
    juce::uint16 retryLimit = 0;
    juce::uint16 attemptsLeft = 0;
    juce::uint16 attemptTimeoutMs = 0;
    juce::uint8 outFrame[FrameCodec::outFrameSize] {};
    int transmitState = idle;
    bool noResponse = false;
    bool inFrameComplete = false;
    juce::uint16 inFrameLength = 0;
    juce::uint8 inFrame[FrameCodec::inFrameSize] {};
    bool rewindImage = true;

    /** The records sent since the last rewind are the image's own, from its first line on
        and without a gap: only then may a program answer continue the pass, and only then is
        the end of the data the end of the image. Opening the image again, or meeting a line
        that is not a record, breaks the pass until the next rewind. Worker only. */
    bool passFromFirstRecord = false;


    HexFileReader image;
    BootLoaderOwner* owner = nullptr;
    std::unique_ptr<hid_device_, DeviceCloser> device;
    juce::String statusText;
    std::atomic<bool> statusChanged { false };
    std::atomic<bool> deviceConnected { false };
    int vendorId = vendorIdOfUnit;
    int productId = productIdOfUnit;
    int startupTicksLeft = startupTicks;
    std::atomic<bool> errorPending { false };
    bool startSent = false;

    /** The worker has written the startApplication command that the timer issued last. */
    std::atomic<bool> startWritten { false };
    std::atomic<bool> allRecordsSent { false };

    /** The update has failed and the error page is due or shown. From then on the controller
        sends nothing, starts nothing and sets no status, whatever arrives. Set under stateLock. */
    std::atomic<bool> updateFailed { false };

    /** Set by the worker with the no-response status; the timer shows the error page on the
        tick after the one that handed over that status. */
    std::atomic<bool> failedWithoutResponse { false };
    bool showErrorAfterStatus = false;

    /** Erase commands issued, under stateLock; the timer compares it across the start
        command, since an erase after the image was sent voids that success. */
    int erasesIssued = 0;
    int erasesIssuedBeforeStart = 0;

    const FirmwareCatalogue firmwareCatalogue;

    UpdateLog* const updateLog;
    const double startTimeMs;

    /** Frames sent, and how many of them repeated a command, under stateLock: for the log. */
    int commandsSent = 0;
    int commandsResent = 0;

    /** Keeps the computer awake from the unit's opening to the update's end. Worker only:
        where Windows has only a thread's execution state, the worker's is the one to keep. */
    std::unique_ptr<SleepInhibitor> sleepInhibitor;

    std::atomic<double> progressFraction { -1.0 };
    juce::CriticalSection stateLock;

    /** When the pending command is next sent again, or, after its last attempt, when that
        attempt has gone unanswered. One per process, like payloadScratch. */
    static juce::uint32 nextAttemptTime;

    /** Controllers alive: the process-wide values above allow only one at a time. */
    static std::atomic<int> liveControllers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
