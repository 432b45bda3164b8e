#pragma once

#include "BenchSamples.h"
#include "UpdateBench.h"

/*  How long the check of a whole image before the erase takes (ImageChecker), for each
    image: the first check in the process, as an update meets it once per image, and the
    median and largest of many after it.
*/
class ImageCheckBench
{
public:
    ImageCheckBench (BenchSamples& samplesToWrite, juce::Array<UpdateBench::Image> imagesToCheck, int runsToMake);

    /** False if an image fails the check, which the benchmark's images must pass. */
    bool run();

private:
    BenchSamples& samples;
    const juce::Array<UpdateBench::Image> images;
    const int runs;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ImageCheckBench)
};
