#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

/*  The unit's bootloader as the controller's fuzz target plays it. It implements the hidapi
    calls the controller makes (the fuzz binary links no hidapi), answers each command the
    way the fuzzer's script says, and checks every frame the controller writes: its form,
    that program commands carry the image's lines in order, and that the unit is never
    started unless it holds every line of a good image since its last erase.

    The controller's worker calls it on its own thread; the harness waits on it until the
    worker has nothing left to do without a time-out.
*/
class FuzzUnit
{
public:
    using Bytes = std::vector<juce::uint8>;

    enum class Answer : juce::uint8
    {
        proper,       // what a working unit answers
        framed,       // the script's bytes as a frame with a good CRC, in place of the answer
        extra,        // the proper answer, then the script's bytes as a frame
        none,         // no answer
        badCrc,       // the proper answer with its CRC spoiled
        raw,          // the script's bytes as one chunk, unframed
        twice,        // the proper answer, twice
        failedRead,   // one read fails, then the proper answer
        unplug,       // the unit is gone from this write on
        kinds
    };

    struct Step
    {
        Answer answer = Answer::proper;
        Bytes bytes;
        bool heldUntilTick = false;   // the answer becomes readable only after the next timer tick
    };

    struct Image
    {
        std::vector<std::optional<Bytes>> lines;  // each line's record bytes, or nothing if it is no record
        bool good = false;                        // every line a record, and every program frame fits the frame buffer
    };

    struct Report
    {
        int writes = 0, starts = 0, startsWritten = 0, erases = 0, programs = 0;
        int opens = 0, closes = 0, exits = 0, enumerations = 0, freedEnumerations = 0;
        bool onlyProperAnswers = true;   // no step other than proper was used
        bool holdsImage = false;         // every line of a good image received since the last erase
    };

    static FuzzUnit& getInstance();

    void begin (bool present, juce::uint8 major, juce::uint8 minor, Image image, std::vector<Step> script);
    Report getReport() const;

    /** Returns when the worker has read twice in a row with nothing to read and
        nothing written in between, or has ended: it then waits for nothing but a time-out
        or the timer. Aborts after a generous bound: a worker that never comes to rest is a fault. */
    void waitUntilIdle (const juce::Thread& worker);

    /** Before the harness gives the worker something to do: the next waitUntilIdle then
        waits for fresh reads. */
    void expectActivity();

    /** After a timer tick: answers held for it become readable. */
    void releaseHeldAnswers();

    // The hidapi side, called by the controller's worker.
    bool isPresent() const;
    void countEnumeration (bool freed);
    void countOpenAndClose (bool opened);
    void countExit();
    /** Waits up to timeoutMs for an answer when none is readable, as a device read with a time-out does. */
    int read (juce::uint8* buffer, size_t length, int timeoutMs);
    int write (const juce::uint8* data, size_t length);

private:
    FuzzUnit() = default;

    static size_t findFrameEnd (const Bytes& frameBytes);  // index of the unescaped EOT, or size
    void receive (const Bytes& payload);
    void checkProgramPayload (const Bytes& records);
    void answer (const Bytes& payload, const Step& step);
    void queueFrame (const Bytes& payload, bool spoilCrc);
    Step nextStep();

    mutable std::mutex lock;
    std::condition_variable changed;

    struct Chunk
    {
        Bytes bytes;
        bool fails = false;
    };

    bool present = true, unplugged = false;
    juce::uint8 major = 4, minor = 1;
    Image image;
    std::deque<Step> script;
    std::deque<Chunk> pending, held;
    Bytes partialFrame;     // the reports of a frame whose EOT has not come yet
    std::vector<bool> delivered;   // lines received since the last erase
    size_t nextLine = 0, lastCommandLine = 0;
    int idleReads = 0;
    Report report;
};
