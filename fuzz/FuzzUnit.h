#pragma once

#include <juce_core/juce_core.h>

#include <deque>
#include <optional>
#include <vector>

/*  The unit's bootloader as the session's fuzz target plays it. The harness hands it
    every output report the update session's frames become and reads its answers from it,
    all on one thread. It answers each command the way the fuzzer's script says, and checks
    every frame it is written: its form, that program commands carry the image's lines in
    order, that an image that fails the check is never erased, and that the unit is never
    started unless it holds every line of a good image since its last erase.

    Like a real unit it answers the commands it gets in order: an answer held back holds
    every later one behind it. While it answers only commands it got, at most once each (it
    may lose commands and answers, spoil or hold answers, fail reads, leave), no host may
    leave a gap in its flash; answers twice, or answers it invents, fall outside that.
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

    /** When a held answer becomes readable: both wait for the host's clock to jump to its
        next deadline; then the answer is read either before the host looks at the time (just
        in time) or after (late: the command has been sent again, or the update has failed). */
    enum class Hold : juce::uint8
    {
        none,
        untilDeadline,
        pastDeadline
    };

    struct Step
    {
        Answer answer = Answer::proper;
        Bytes bytes;
        Hold hold = Hold::none;
        int jumps = 1;          // with a hold: how many jumps of the host's clock it lasts
        bool lost = false;      // the command never reaches the unit: not acted on, not answered
    };

    struct Image
    {
        std::vector<std::optional<Bytes>> lines;  // each line's record bytes, or nothing if it is no record
        bool good = false;                        // passes the check before the erase: every line a whole record with
                                                  // its checksum, the end-of-file record last and alone, and every
                                                  // program frame within the frame buffer
    };

    struct Report
    {
        int writes = 0, starts = 0, startsWritten = 0, erases = 0, programs = 0;
        bool onlyProperAnswers = true;   // every step a proper answer, held past one time-out at most
        bool answersInOrder = true;      // it answered only commands it got, in order, at most once each
        bool holdsImage = false;         // every line of a good image received since the last erase
    };

    /** What one read gives: a chunk of bytes, or a failed read. */
    struct Chunk
    {
        Bytes bytes;
        bool fails = false;
    };

    FuzzUnit (juce::uint8 major, juce::uint8 minor, Image imageToExpect, std::vector<Step> script);

    /** One output report, report ID first, as hid_write takes it; returns what hid_write
        would: the length, or -1 once the unit is gone. */
    int writeReport (const juce::uint8* data, size_t length);

    /** Whether a read would return something now: a chunk, or a failure. */
    bool hasReadable() const noexcept { return unplugged || ! pending.empty(); }

    /** The next read's result; a failed read once the unit is gone. Only when hasReadable(). */
    Chunk read();

    bool isUnplugged() const noexcept { return unplugged; }

    /** The host's clock jumps: answers held that long, with the given hold, become readable
        after whatever already is, in the order they were sent. Called with untilDeadline
        before the host looks at the new time, then with pastDeadline after. */
    void releaseHeldAnswers (Hold which);

    /** Every held answer becomes readable, in order. */
    void releaseAllHeldAnswers();

    Report getReport() const;

private:
    struct HeldChunk
    {
        Chunk chunk;
        Hold hold;
        int jumpsLeft;
    };

    static size_t findFrameEnd (const Bytes& frameBytes);  // index of the unescaped EOT, or size
    void receive (const Bytes& payload);
    void checkProgramPayload (const Bytes& records);
    std::vector<Chunk> answerTo (const Bytes& payload, const Step& step) const;
    static void appendFrame (std::vector<Chunk>& chunks, const Bytes& payload, bool spoilCrc);
    Step nextStep();

    juce::uint8 major = 4, minor = 1;
    Image image;
    std::deque<Step> script;
    std::deque<Chunk> pending;
    std::deque<HeldChunk> held;
    bool unplugged = false;
    Bytes partialFrame;            // the reports of a frame whose EOT has not come yet
    std::vector<bool> delivered;   // lines received since the last erase
    size_t nextLine = 0, lastCommandLine = 0;
    bool gapSeen = false;          // a program command skipped lines (only from a unit out of turn)
    Report report;
};
