/*  tarrowind_bench update [--runs N] [--images 4.1,5.1,compiled] [--compiled-image FILE] [--delays 0,1,2,1-3]
    tarrowind_bench wizard [--runs N] [--image 4.1] [--delay 0]     (needs a display)
    tarrowind_bench image-check [--runs N] [--images 4.1,5.1,compiled] [--compiled-image FILE]

    "compiled" is the image in FILE, sent to a unit with bootloader 4.1; a delay "1-3" is an
    answer time drawn per answer between 1 and 3 ms.

    Writes its measurements to stdout as JSON lines (see BenchSamples); bench/run.sh
    turns them into the table. Exits with 1 if an update did not complete.
*/

#include "BenchSamples.h"
#include "ImageCheckBench.h"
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

    // An image from a file, for the unit with bootloader 4.1 (the image for 4.1 has its place).
    bool imageFromFile (const juce::String& path, UpdateBench::Image& image)
    {
        juce::MemoryBlock data;

        if (path.isEmpty() || ! juce::File::getCurrentWorkingDirectory().getChildFile (path).loadFileAsData (data))
        {
            std::cerr << "bench: cannot read the image " << path << std::endl;
            return false;
        }

        image.name = "compiled";
        image.version = { 4, 1 };
        image.catalogue = testsupport::catalogueWith ({ (const char*) data.getData(), data.getSize() }, "compiled.hex");

        return true;
    }

    UpdateBench::AnswerDelay answerDelayFrom (const juce::String& text)
    {
        const auto minimum = text.upToFirstOccurrenceOf ("-", false, false).getIntValue();
        return { minimum, text.containsChar ('-') ? text.fromFirstOccurrenceOf ("-", false, false).getIntValue() : minimum };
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

    juce::Array<UpdateBench::Image> images;

    for (auto& text : juce::StringArray::fromTokens (option (args, "--images", "4.1,5.1"), ",", ""))
    {
        UpdateBench::Image image { text, versionFrom (text) };

        if (text == "compiled" && ! imageFromFile (option (args, "--compiled-image", {}), image))
            return 1;

        images.add (image);
    }

    if (mode == "image-check")
        return ImageCheckBench (samples, images, runs).run() ? 0 : 1;

    if (mode == "update")
    {
        juce::Array<UpdateBench::AnswerDelay> delays;

        for (auto& text : juce::StringArray::fromTokens (option (args, "--delays", "0,1,2"), ",", ""))
            delays.add (answerDelayFrom (text));

        UpdateBench bench (samples, images, delays, runs);
        return runOnMessageThread (bench);
    }

    if (mode == "wizard")
    {
        const auto version = versionFrom (option (args, "--image", "4.1"));
        WizardBench bench (samples, version.major, version.minor, option (args, "--delay", "0").getIntValue(), runs);
        return runOnMessageThread (bench);
    }

    std::cerr << "usage: tarrowind_bench update|wizard|image-check [--runs N] ..." << std::endl;
    return 2;
}
