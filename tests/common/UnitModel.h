#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

/*  The unit's bootloader as the core's scripts and the session's fuzz target play it. The
    simulated unit that the program preloads is another, independent model on purpose: where
    the two disagree, one of them is wrong.

    The host hands it every output report it writes and reads its answers from it, on one
    thread. It answers each command as its behaviour says for that command (by default
    properly, at once), and checks every frame it is written: its form, that program commands
    carry the image's lines in order, that an image that fails the check is never erased, and
    that the unit is never started unless it holds every line of a good image since its last
    erase. A broken rule is recorded, the first with what broke it; the harness decides what
    that does (the fuzz target aborts, a test fails).

    Like a real unit it answers the commands it gets in order: an answer held back holds
    every later one behind it. While it answers only commands it got, at most once each (it
    may lose commands and answers, spoil, delay or hold answers, fail reads, leave), no host
    may leave a gap in its flash; answers twice, or answers it invents, fall outside that.
    Plain C++, like the rest of the tests' helpers.
*/
class UnitModel
{
public:
    using Bytes = std::vector<uint8_t>;
    using TimeMs = int64_t;

    enum class Answer : uint8_t
    {
        proper,       // what a working unit answers
        framed,       // the step's bytes as a frame with a good CRC, in place of the answer
        extra,        // the proper answer, then the step's bytes as a frame
        none,         // no answer
        badCrc,       // the proper answer with its CRC spoiled
        raw,          // the step's bytes as one chunk, unframed
        twice,        // the proper answer, twice
        failedRead,   // one read fails, then the proper answer
        unplug,       // the unit is gone from this command on: the write fails, and every read
        kinds
    };

    /** When a held answer becomes readable: both wait for the host's clock to jump to its
        next deadline; then the answer is read either before the host looks at the time (just
        in time) or after (late: the command has been sent again, or the update has failed). */
    enum class Hold : uint8_t
    {
        none,
        untilDeadline,
        pastDeadline
    };

    /** What the unit does with one command. */
    struct Step
    {
        Answer answer = Answer::proper;
        Bytes bytes;            // for framed, extra and raw answers
        TimeMs delayMs = 0;     // the answer is readable this long after the command, never before an earlier one
        Hold hold = Hold::none;
        int jumps = 1;          // with a hold: how many jumps of the host's clock it lasts
        bool lost = false;      // the command never reaches the unit: not acted on, not answered
    };

    /** The step for the n-th whole command the unit is written (counted from 1, lost ones
        included), given its command code. */
    using Behaviour = std::function<Step (int command, uint8_t code)>;

    /** The steps in order, one a command; proper answers after the last. */
    static Behaviour scripted (std::vector<Step> steps);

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
        int commandsAfterStart = 0;      // commands that reached the unit once it had started (never acted on)
        bool onlyProperAnswers = true;   // every step a proper answer, held past one clock jump at most
                                         // (delays are not judged: the unit does not know the host's time-outs)
        bool answersInOrder = true;      // it answered only commands it got, in order, at most once each
        bool holdsImage = false;         // every line of a good image received since the last erase
    };

    /** What one read gives: a chunk of bytes (a 64-byte input report, for a framed answer),
        or a failed read. */
    struct Chunk
    {
        Bytes bytes;
        bool fails = false;
    };

    explicit UnitModel (Image imageToExpect, Behaviour behaviour = {}, uint8_t versionMajor = 4, uint8_t versionMinor = 1);

    /** One output report, report ID first, as hid_write takes it, at the host's time now;
        returns what hid_write would: the length, or -1 once the unit is gone. */
    int writeReport (const uint8_t* data, size_t length, TimeMs now);

    /** A report the host wrote never arrived: like the unit's own assembler, the model drops
        the frame it was collecting and waits for the next SOH. */
    void reportLost();

    /** From when a read returns something: the next answer's time, or at once (the lowest
        time) for a unit that is gone; nothing while the next answer is held or none is due. */
    std::optional<TimeMs> readableFrom() const;

    /** The next read's result: a chunk, or a failure once the unit is gone. Only when
        readableFrom() says so; the caller keeps the time. */
    Chunk read();

    /** The host's clock jumps: answers held that long, with the given hold, become readable
        after whatever already is, in the order they were sent. Called with untilDeadline
        before the host looks at the new time, then with pastDeadline after. */
    void releaseHeldAnswers (Hold which);

    /** Every held answer becomes readable, in order. */
    void releaseAllHeldAnswers();

    bool isUnplugged() const noexcept                 { return unplugged; }
    Report getReport() const;

    /** The records programmed since the last erase. */
    const std::set<Bytes>& getFlash() const noexcept  { return flash; }

    /** The first rule the host broke, or nothing while every one holds; and how many it broke. */
    const std::string& getFirstBrokenRule() const noexcept { return firstBrokenRule; }
    int countBrokenRules() const noexcept             { return brokenRules; }

private:
    struct Queued
    {
        Chunk chunk;
        TimeMs dueAt;
        Hold hold;
        int jumpsLeft;
    };

    static size_t findFrameEnd (const Bytes& frameBytes);  // index of the unescaped EOT, or size
    void receive (const Bytes& payload);
    void checkProgramPayload (const Bytes& records);
    std::vector<Chunk> answerTo (const Bytes& payload, const Step& step) const;
    static void appendFrame (std::vector<Chunk>& chunks, const Bytes& payload, bool spoilCrc);
    Step nextStep (uint8_t code);
    void breakRule (const char* rule);

    Image image;
    Behaviour behaviour;
    uint8_t major = 4, minor = 1;
    std::deque<Queued> readable, held;
    bool unplugged = false;
    Bytes partialFrame;            // the reports of a frame whose EOT has not come yet
    bool awaitingSoh = false;      // a report was lost: what comes before the next SOH is dropped
    int commands = 0;
    std::vector<bool> delivered;   // lines received since the last erase
    std::set<Bytes> flash;
    size_t nextLine = 0, lastCommandLine = 0;
    bool gapSeen = false;          // a program command skipped lines (only from a unit out of turn)
    Report report;
    std::string firstBrokenRule;
    int brokenRules = 0;
};
