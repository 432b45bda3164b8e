#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <random>
#include <string>

/*  One update of the soak: the image the controller is given, what the simulated unit does
    wrong, and how the update must end. Drawn from the soak's random generator, so a seed
    gives the same scenarios again.
*/
struct UpdateScenario
{
    enum class Ending
    {
        finished,     // only recoverable faults: the finished page, the unit holding the image
        errorPage,    // a bad image or a bootloader version without firmware
        noResponse,   // the unit goes silent or away, or answers with an unknown code: the
                      // no-response text, then the error page, and nothing sent after it
        any           // destroyed at a random moment: only what must always hold is checked
    };

    static UpdateScenario draw (std::mt19937_64& random, int updateIndex, int updates);

    /** Sets up the simulated unit (after simunit_reset) as the scenario says. */
    void arrangeUnit() const;

    /** Commands the unit gets for this image: identify, erase and the program commands. */
    int commandsBeforeStart() const;

    juce::String describe() const;

    std::string imageText;            // empty: the embedded image of the unit's version
    int imageLines = 0;
    bool goodImage = true;
    juce::String imageFault;

    juce::uint8 major = 4, minor = 1;
    bool supportedVersion = true;

    Ending ending = Ending::finished;
    juce::String faults;
    std::function<void()> arrange;    // simunit_* calls
    int destroyAfterMs = -1;
};
