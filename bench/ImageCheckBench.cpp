/*
 * Times ImageChecker::check on each image's bytes and hands the figures to samples. An image's
 * first check is timed by itself, and its verdict decides whether the benchmark goes on; after it,
 * each run times a batch of checks and reports that batch's median and largest. An image that
 * fails ends everything at once with false, after its first_ms has been added.
 */
#include "ImageCheckBench.h"

#include "ImageChecker.h"

#include <algorithm>
#include <iostream>

namespace
{
    // Checks of one image per run, after the first: enough for a steady median in well under a second.
    constexpr int checksPerRun = 200;

    double checkMs (const FirmwareImage& image, bool& sound)
    {
        const auto start = juce::Time::getHighResolutionTicks();
        // The verdict leaves by reference because the return value is the time.
        sound = ImageChecker::check (image.data, image.size).isSound();
        return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) * 1000.0;
    }
}

ImageCheckBench::ImageCheckBench (BenchSamples& samplesToWrite, juce::Array<UpdateBench::Image> imagesToCheck, int runsToMake)
    : samples (samplesToWrite), images (std::move (imagesToCheck)), runs (runsToMake)
{
}

bool ImageCheckBench::run()
{
    for (const auto& image : images)
    {
        const auto firmware = image.catalogue (image.version.major, image.version.minor);
        jassert (firmware.data != nullptr);

        juce::StringPairArray keys;
        keys.set ("table", "image_check");
        keys.set ("image", image.name);

        // Later checks overwrite this, but only the first verdict is read.
        bool sound = false;
        samples.add (keys, "first_ms", checkMs (firmware, sound));

        if (! sound)
        {
            std::cerr << "bench: the image " << image.name << " fails the check" << std::endl;
            return false;
        }

        for (int r = 0; r < runs; ++r)
        {
            std::vector<double> times;

            for (int i = 0; i < checksPerRun; ++i)
                times.push_back (checkMs (firmware, sound));

            std::sort (times.begin(), times.end());
            // Of 200 sorted times, index 100 is the upper of the two middle ones; they are not
            // averaged.
            samples.add (keys, "median_ms", times[times.size() / 2]);
            samples.add (keys, "largest_ms", times.back());
        }

        samples.add (keys, "size_bytes", (double) firmware.size);
    }

    return true;
}
