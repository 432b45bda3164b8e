/*  tarrowind_bench update [--runs N] [--images 4.1,5.1] [--delays 0,1,2]
    tarrowind_bench wizard [--runs N] [--image 4.1] [--delay 0]     (needs a display)

    Writes its measurements to stdout as JSON lines (see BenchSamples); bench/run.sh
    turns them into the table. Exits with 1 if an update did not complete.
*/

#include "BenchSamples.h"
#include "UpdateBench.h"
#include "WizardBench.h"

namespace
{
    struct StandardOutput : public juce::OutputStream
    {
        void flush() override { std::fflush (stdout); }
        bool setPosition (juce::int64) override { return false; }
        juce::int64 getPosition() override { return written; }

        bool write (const void* data, size_t size) override
        {
            written += (juce::int64) size;
            return std::fwrite (data, 1, size, stdout) == size;
        }

        juce::int64 written = 0;
    };

    juce::String option (const juce::StringArray& args, const juce::String& name, const juce::String& fallback)
    {
        const auto index = args.indexOf (name);
        return index >= 0 && index + 1 < args.size() ? args[index + 1] : fallback;
    }

    UpdateBench::UnitVersion versionFrom (const juce::String& text)
    {
        return { (juce::uint8) text.upToFirstOccurrenceOf (".", false, false).getIntValue(),
                 (juce::uint8) text.fromFirstOccurrenceOf (".", false, false).getIntValue() };
    }

    // Runs the message thread's real dispatch loop until the benchmark calls back.
    template <typename Bench>
    int runOnMessageThread (Bench& bench)
    {
        auto ok = false;

        juce::MessageManager::callAsync ([&]
        {
            bench.start ([&ok] (bool success)
            {
                ok = success;
                juce::MessageManager::getInstance()->stopDispatchLoop();
            });
        });

        juce::MessageManager::getInstance()->runDispatchLoop();
        return ok ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const auto mode = args[0];
    const auto runs = juce::jmax (1, option (args, "--runs", "5").getIntValue());

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    StandardOutput console;
    BenchSamples samples (console);

    if (mode == "update")
    {
        juce::Array<UpdateBench::UnitVersion> versions;
        juce::Array<int> delays;

        for (auto& text : juce::StringArray::fromTokens (option (args, "--images", "4.1,5.1"), ",", ""))
            versions.add (versionFrom (text));

        for (auto& text : juce::StringArray::fromTokens (option (args, "--delays", "0,1,2"), ",", ""))
            delays.add (text.getIntValue());

        UpdateBench bench (samples, versions, delays, runs);
        return runOnMessageThread (bench);
    }

    if (mode == "wizard")
    {
        const auto version = versionFrom (option (args, "--image", "4.1"));
        WizardBench bench (samples, version.major, version.minor, option (args, "--delay", "0").getIntValue(), runs);
        return runOnMessageThread (bench);
    }

    std::cerr << "usage: tarrowind_bench update|wizard [--runs N] ..." << std::endl;
    return 2;
}
